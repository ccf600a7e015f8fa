// The generated application context that the window shell is built from.
#include "main/generated_context.hpp"

#include <gtest/gtest.h>

#include "main/frontend_assets.hpp"

namespace quarvel {
namespace {

TEST(GeneratedContext, BuildsOnItsOwnThreadWithWindowMainAndTheGrants) {
  // Built from the product's embedded table on a thread of its own; the result carries an error
  // text shown on failure.
  auto context = generated_context_on_own_thread(embedded_frontend::asset_table());
  ASSERT_TRUE(context) << context.error();
  const auto& window = context->shell.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Quarvel");
  EXPECT_EQ(window.start_page, "index.html");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1280, 840));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(960, 640));
  EXPECT_FALSE(window.visible_when_created);
  EXPECT_FALSE(window.zoom_shortcuts);
  EXPECT_EQ(context->shell.identifier, "com.quarvel.derudav");
  EXPECT_EQ(context->shell.local_scheme, "quarvel");

  // Sixty-five grants and no denials, so adding or dropping a grant changes this count.
  EXPECT_EQ(context->access.allowed.size(), 65u);
  EXPECT_TRUE(context->access.denied.empty());
  EXPECT_TRUE(context->access.has_own_manifest);

  // The shell's asset callback answers "/" with the start page, which must carry a content
  // security policy.
  auto start_page = context->shell.assets("/");
  ASSERT_TRUE(start_page) << start_page.error();
  EXPECT_FALSE(start_page->content_security_policy.empty());
}

}  // namespace
}  // namespace quarvel
