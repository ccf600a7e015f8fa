// Completing the page's content security policy when an HTML page is served.
#include "main/page_policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "main/app_config.hpp"
#include "main/frontend_assets.hpp"

namespace quarvel {

namespace frontend_sample {
const AssetTable& asset_table();
}

namespace {

// Two hash sources in the table's form; their order in kHashes is the order they must take in
// script-src.
constexpr std::string_view kHashA = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view kHashB = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";
const std::vector<std::string_view> kHashes = {kHashA, kHashB};

// Hands out "n1", "n2", ... so expected texts can be written out.
NonceSource counting_nonces() {
  // count lives in the mutable lambda, so each call to counting_nonces starts again at "n1".
  return [count = 0]() mutable -> Result<std::string> { return "n" + std::to_string(++count); };
}

TEST(PagePolicy, AddsHashesAndOneNoncePerMarkedScriptToScriptSrc) {
  const std::string policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'";
  const std::string html = "<script nonce=\"__QUARVEL_SCRIPT_NONCE__\">a()</script>"
                           "<script nonce=\"__QUARVEL_SCRIPT_NONCE__\">b()</script>";
  // Hashes go first, then one nonce per placeholder in the order they appear in the HTML; other
  // directives are kept as they are.
  auto page = complete_page_policy(policy, kHashes, html, counting_nonces());
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->html, "<script nonce=\"n1\">a()</script><script nonce=\"n2\">b()</script>");
  EXPECT_EQ(page->policy, std::string("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' ") +
                              std::string(kHashA) + " " + std::string(kHashB) +
                              " 'nonce-n1' 'nonce-n2'; object-src 'none'");
}

TEST(PagePolicy, LeavesDirectivesThatAllowAnyInlineCodeAlone) {
  // A nonce beside 'unsafe-inline' would switch it off and block the page's other inline styles.
  const std::string policy = "script-src 'self'; style-src 'self' 'unsafe-inline'";
  // The style placeholder is still replaced with "n1", but style-src keeps no nonce because of
  // 'unsafe-inline', while the hashes still reach script-src.
  auto page = complete_page_policy(policy, kHashes, "<style nonce=\"__QUARVEL_STYLE_NONCE__\"></style>",
                                   counting_nonces());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->html, "<style nonce=\"n1\"></style>");
  EXPECT_EQ(page->policy, "script-src 'self' " + std::string(kHashA) + " " + std::string(kHashB) +
                              "; style-src 'self' 'unsafe-inline'");

  // With the development policy the text comes back unchanged, without hashes or a nonce, even
  // though the page marks a script.
  auto development = complete_page_policy(app_config::development_policy(), kHashes,
                                          "<script nonce=\"__QUARVEL_SCRIPT_NONCE__\"></script>", counting_nonces());
  ASSERT_TRUE(development.has_value());
  EXPECT_EQ(development->policy, app_config::development_policy());
}

TEST(PagePolicy, MarksStylesInStyleSrcWhenItHasNoUnsafeInline) {
  // With no hashes, only the style nonce is added, to style-src, and script-src stays as it was.
  auto page = complete_page_policy("style-src 'self'; script-src 'self'", {},
                                   "<style nonce=\"__QUARVEL_STYLE_NONCE__\"></style>", counting_nonces());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->policy, "style-src 'self' 'nonce-n1'; script-src 'self'");
}

TEST(PagePolicy, PageWithoutPlaceholdersOnlyGainsTheHashes) {
  const std::string html = "<html><script src=\"/assets/app.js\"></script></html>";
  auto page = complete_page_policy(app_config::production_policy(), kHashes, html, counting_nonces());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->html, html);
  std::string expected = app_config::production_policy();
  const std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  // The expected text inserts both hashes after script-src's existing sources, so the test tracks
  // the production policy without copying it.
  expected.replace(expected.find(script_src), script_src.size(),
                   script_src + " " + std::string(kHashA) + " " + std::string(kHashB));
  EXPECT_EQ(page->policy, expected);
}

TEST(PagePolicy, NonceFailureFailsTheCompletion) {
  // The nonce source's error text becomes the completion's error unchanged.
  NonceSource broken = []() -> Result<std::string> { return fail("no entropy"); };
  auto page = complete_page_policy("script-src 'self'", {}, "<script nonce=\"__QUARVEL_SCRIPT_NONCE__\">", broken);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "no entropy");
}

TEST(PagePolicy, RandomNoncesAreFreshEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Each nonce is 32 lowercase hexadecimal characters.
    auto nonce = random_nonce();
    ASSERT_TRUE(nonce.has_value());
    ASSERT_EQ(nonce->size(), 32u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    seen.insert(*nonce);
  }
  // Fifty distinct values; any repeat would shrink the set.
  EXPECT_EQ(seen.size(), 50u);
}

// The served start page of the sample, completed as the window shell does it.
TEST(PagePolicy, ServedSamplePageRunsOnlyWhatThePolicyAdmits) {
  const AssetTable& table = frontend_sample::asset_table();
  auto served = serve_asset_request(table, "/");
  ASSERT_TRUE(served.has_value() && served->is_html);
  // Called without a nonce source; the 32-character nonces read below and the differing pages show
  // each call draws fresh ones.
  auto first = complete_page_policy(app_config::production_policy(), table.script_hashes, served->bytes);
  auto second = complete_page_policy(app_config::production_policy(), table.script_hashes, served->bytes);
  ASSERT_TRUE(first.has_value() && second.has_value());

  for (const auto* page : {&*first, &*second}) {
    EXPECT_EQ(page->html.find("__QUARVEL_"), std::string::npos);
    const std::size_t at = page->html.find("<script nonce=\"");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of "<script nonce=\"", and the 32 characters after it are the nonce.
    const std::string nonce = page->html.substr(at + 15, 32);
    const std::size_t from = page->policy.find("script-src");
    // script-src runs to the next "; "; if it were the last directive, find gives npos and substr
    // takes the rest of the policy.
    const std::string script_src = page->policy.substr(from, page->policy.find("; ", from) - from);
    EXPECT_NE(script_src.find("'nonce-" + nonce + "'"), std::string::npos) << page->policy;
    for (std::string_view hash : table.script_hashes) EXPECT_NE(script_src.find(hash), std::string::npos) << hash;
  }
  // The two completions of the same bytes differ, so each call draws its own nonce.
  EXPECT_NE(first->html, second->html);  // a fresh nonce for every answer
}

}  // namespace
}  // namespace quarvel
