// The page's origin as the shell serves it: the serving rule, and the policy on HTML only.
#include "main/page_assets.hpp"

#include <gtest/gtest.h>

#include "main/app_config.hpp"
#include "main/frontend_assets.hpp"
#include "main/page_policy.hpp"

namespace quarvel {

namespace frontend_sample {
const AssetTable& asset_table();
}

namespace {

TEST(PageAssets, HtmlCarriesTheCompletedPolicyAndFreshNonces) {
  // embedded_page_assets joins a table and a policy into a callable that answers a route.
  const auto assets = embedded_page_assets(frontend_sample::asset_table(), app_config::production_policy());
  // Client routes and missing files fall back to the start page, so each of these gets HTML with
  // the completed policy.
  for (const char* route : {"/", "/index.html", "/chat/42", "/assets/missing.js"}) {
    auto page = assets(route);
    ASSERT_TRUE(page) << route;
    EXPECT_EQ(page->content_type, "text/html") << route;
    // No script nonce placeholder may survive in the served HTML.
    EXPECT_EQ(page->bytes.find(kScriptNoncePlaceholder), std::string::npos) << route;
    EXPECT_NE(page->content_security_policy.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos)
        << page->content_security_policy;
    EXPECT_NE(page->content_security_policy.find("'nonce-"), std::string::npos);
    EXPECT_NE(page->content_security_policy.find("frame-src http://127.0.0.1:*"), std::string::npos);
  }
  auto first = assets("/");
  auto second = assets("/");
  // Two answers for the same route differ, so nonces are drawn per answer and not kept.
  EXPECT_NE(first->content_security_policy, second->content_security_policy) << "every answer has its own nonces";
}

TEST(PageAssets, OtherFilesCarryTheirTypeAndNoPolicy) {
  const auto assets = embedded_page_assets(frontend_sample::asset_table(), app_config::production_policy());
  auto script = assets("/assets/app-4f2a.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_TRUE(script->content_security_policy.empty());
  // Non-HTML bytes are served exactly as stored in the table.
  EXPECT_EQ(*find_asset(frontend_sample::asset_table(), "/assets/app-4f2a.js"), script->bytes);
  // The escape is decoded before the lookup, and the type comes from the ".css" extension.
  auto escaped = assets("/assets/a%20b.css");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->content_type, "text/css");
}

}  // namespace
}  // namespace quarvel
