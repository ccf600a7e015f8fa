#include "updates/update_endpoint.hpp"

#include <gtest/gtest.h>

#include "updates/update_texts.hpp"

namespace quarvel {
namespace {

TEST(UpdateEndpoint, FolderOfThisPlatformUnderTheTrimmedBase) {
  EXPECT_EQ(update_platform_folder(), "linux-x86_64");
  EXPECT_EQ(release_folder_url("linux-x86_64", " https://updates.example/releases/\n"),
            "https://updates.example/releases/linux-x86_64/");
  EXPECT_EQ(release_folder_url(std::nullopt, "https://updates.example/"), fail(std::string(kUpdateUnsupportedPlatform)));
}

}  // namespace
}  // namespace quarvel
