// The set-up step with a headless shell: folders, the checked service base, the
// credential entry, the service client, Core and the fallback reveal.
#include "main/setup_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "auth/account_key.hpp"
#include "auth/service_base.hpp"
#include "main/core.hpp"
#include "platform/credential_store_memory.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Runs setup_app on a headless app with an in-memory credential store and a loopback service base,
// then inspects the Core it registers and the auth state inside it. set_up passes the store and a
// reveal delay, 600 s by default so the fallback stays out of most tests, and auth returns Core's
// auth, or null when no Core was registered. The tests cover the profile folder taken from
// QUARVEL_PROFILE_DIR or from HOME and XDG_CONFIG_HOME, the service base check, the client
// settings, and that each failure leaves no Core and no reveal.
class SetupApp : public ::testing::Test {
 protected:
  Status set_up(std::chrono::milliseconds reveal_after = 600s) {
    SetupOptions options;
    options.credential_store = credentials_;
    options.reveal_fallback_after = reveal_after;
    return setup_app(app_, std::chrono::steady_clock::now(), options);
  }
  std::shared_ptr<AuthState> auth() const {
    auto core = app_->state<Core>();
    return core ? core->auth : nullptr;
  }

  test::ScopedEnv base_{"QUARVEL_SERVICE_BASE", "http://127.0.0.1:9/"};
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<HeadlessApp> app_ = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
};

TEST_F(SetupApp, BuildsTheAccountStateInAChosenProfileFolder) {
  // The chosen folder sits under two missing parents, and set_up must create all of them.
  const auto profile = test::make_temp_dir("chosen") / "not" / "there";
  test::ScopedEnv chosen("QUARVEL_PROFILE_DIR", profile.string());
  ASSERT_TRUE(set_up());

  EXPECT_TRUE(std::filesystem::is_directory(profile)) << "created with its parents";
  auto core = app_->state<Core>();
  ASSERT_NE(core, nullptr);
  const AuthState& auth = *core->auth;
  EXPECT_EQ(auth.profile_dir, profile);
  EXPECT_EQ(auth.files_dir, profile / "files");
  EXPECT_FALSE(std::filesystem::exists(profile / "files")) << "the files folder is not created here";
  EXPECT_EQ(auth.service_base.text(), "http://127.0.0.1:9/");
  EXPECT_EQ(auth.credentials.service(), "com.quarvel.derudav.session");
  // The credential account name comes from both the profile folder and the service base.
  EXPECT_EQ(auth.credentials.account(), credential_account_name(profile, auth.service_base));
  EXPECT_EQ(credentials_->size(), 0u) << "the entry is only prepared";
  EXPECT_EQ(auth.client.options().user_agent, "QuarvelDerudav/0.6.10");
  EXPECT_EQ(auth.client.options().connect_timeout, 8s);
  // The request timeout is optional; the test expects it set to 15 s, with redirects off.
  EXPECT_EQ(auth.client.options().request_timeout, std::optional<std::chrono::milliseconds>(15s));
  EXPECT_FALSE(auth.client.options().follow_redirects);
  // All ready times start at 0 and the window is not yet marked shown.
  EXPECT_EQ(core->native_ready_ms.load() + core->workspace_ready_ms.load() + core->today_content_ready_ms.load(), 0u);
  EXPECT_FALSE(core->window_shown.load());

  // slot.lock() returns an optional; once it holds a value, every field starts empty: no store,
  // generation 0, and no cookie, verification time, remember or restored flag.
  auto slot = auth.slot.lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ((*slot)->store, nullptr);
  EXPECT_EQ((*slot)->generation, 0u);
  EXPECT_FALSE((*slot)->cookie || (*slot)->verified_at || (*slot)->remember || (*slot)->restored);
}

TEST_F(SetupApp, UsesARelativeProfileFolderUnchanged) {
  const auto work = test::make_temp_dir("cwd");
  const auto before = std::filesystem::current_path();
  // The working directory is switched only around set_up and restored before any assertion can
  // return early.
  std::filesystem::current_path(work);
  test::ScopedEnv chosen("QUARVEL_PROFILE_DIR", "rel/profile");
  auto done = set_up();
  std::filesystem::current_path(before);
  ASSERT_TRUE(done) << done.error();
  // The relative path is kept as given, not made absolute, while the folder is created under the
  // working directory.
  EXPECT_EQ(auth()->profile_dir, std::filesystem::path("rel/profile"));
  EXPECT_EQ(auth()->files_dir, std::filesystem::path("rel/profile/files"));
  EXPECT_TRUE(std::filesystem::is_directory(work / "rel/profile"));
}

TEST_F(SetupApp, WithoutTheVariableUsesTheKnownFolders) {
  test::ScopedEnv unset("QUARVEL_PROFILE_DIR", std::nullopt);
  ASSERT_TRUE(set_up());
  // With no QUARVEL_PROFILE_DIR, the profile goes under XDG_CONFIG_HOME and the files folder is
  // .quarvel under HOME.
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  EXPECT_EQ(auth()->profile_dir, config / "com.quarvel.derudav");
  EXPECT_TRUE(std::filesystem::is_directory(config / "com.quarvel.derudav"));
  EXPECT_EQ(auth()->files_dir, home / ".quarvel");
}

TEST_F(SetupApp, FailuresStopTheStepBeforeCoreIsRegistered) {
  {
    // An http base on a non-loopback host is refused as insecure, while the fixture's http
    // loopback base is accepted; text without a scheme is refused as invalid.
    test::ScopedEnv bad("QUARVEL_SERVICE_BASE", "http://account.example.com/");
    EXPECT_EQ(test::error_of(set_up()), test::texts::kServiceBaseInsecure);
  }
  {
    test::ScopedEnv bad("QUARVEL_SERVICE_BASE", "no address");
    EXPECT_EQ(test::error_of(set_up()), test::texts::kServiceBaseInvalid);
  }
  {
    // A regular file in the profile path makes folder creation fail with the system's "Not a
    // directory" text.
    const auto file = test::make_temp_dir("blocked") / "file";
    std::ofstream(file) << "x";
    test::ScopedEnv chosen("QUARVEL_PROFILE_DIR", (file / "profile").string());
    EXPECT_EQ(test::error_of(set_up()), "Not a directory");
  }
  {
    // With no profile variable, config home or home, there is no folder to fall back on.
    test::ScopedEnv unset("QUARVEL_PROFILE_DIR", std::nullopt);
    test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv no_home("HOME", std::nullopt);
    auto failed = set_up();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("unknown path")) << failed.error();
  }
  // Checked after all four failures: none registered Core or showed the window.
  EXPECT_EQ(app_->state<Core>(), nullptr);
  EXPECT_EQ(app_->main_window().shows(), 0);
}

TEST_F(SetupApp, TheFallbackRevealsTheWindowOnce) {
  // A 1 ms delay lets the fallback reveal; Core's window_shown flag records it, and the window is
  // focused once too.
  ASSERT_TRUE(set_up(1ms));
  EXPECT_TRUE(test::eventually([&] { return app_->main_window().shows() == 1; }));
  EXPECT_TRUE(app_->state<Core>()->window_shown.load());
  EXPECT_EQ(app_->main_window().focuses(), 1);
}

}  // namespace
}  // namespace quarvel
