#include "updates/update_endpoint.hpp"

#include <gtest/gtest.h>

#include "support/page_texts.hpp"
#include "update_test_support.hpp"

namespace quarvel {
namespace {

TEST(UpdateEndpoint, FolderOfThisPlatformUnderTheTrimmedBase) {
  EXPECT_EQ(update_platform_folder(), test::platform_folder());
  EXPECT_EQ(release_folder_url("linux-x86_64", " https://updates.example/releases/\n"),
            "https://updates.example/releases/linux-x86_64/");
  EXPECT_EQ(release_folder_url(std::nullopt, "https://updates.example/"),
            fail(std::string(test::texts::kUpdateUnsupportedPlatform)));
}

}  // namespace
}  // namespace quarvel
