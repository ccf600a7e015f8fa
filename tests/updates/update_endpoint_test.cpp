#include "updates/update_endpoint.hpp"

#include <gtest/gtest.h>

#include "support/page_texts.hpp"
#include "support/scoped_env.hpp"
#include "update_test_support.hpp"
#include "updates/updater_settings.hpp"

namespace quarvel {
namespace {

TEST(UpdateEndpoint, FolderOfThisPlatformUnderTheTrimmedBase) {
  EXPECT_EQ(update_platform_folder(), test::platform_folder());
  EXPECT_EQ(release_folder_url("linux-x86_64", " https://updates.example/releases/\n"),
            "https://updates.example/releases/linux-x86_64/");
  EXPECT_EQ(release_folder_url(std::nullopt, "https://updates.example/"),
            fail(std::string(test::texts::kUpdateUnsupportedPlatform)));
}

TEST(UpdaterSettings, BuildTimeValuesAndTheTestBuildKeyOverride) {
  EXPECT_TRUE(kUpdates.require_signed_version);
  EXPECT_EQ(kUpdates.install_mode, "passive");

  test::ScopedEnv key("QUARVEL_UPDATE_PUBKEY", "  RWQkey\n");
  const UpdaterSettings settings = updater_settings();
  EXPECT_EQ(settings.public_key, "RWQkey");
  EXPECT_TRUE(settings.require_signed_version);
  EXPECT_EQ(settings.install_switch, "--passive");
}

}  // namespace
}  // namespace quarvel
