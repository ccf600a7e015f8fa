#pragma once
// The fixture of the smoke tests that use the real application through its page as a person
// would: a script from tests/fixtures/app (after page_helpers.js) injected into window "main"
// after the bridge, the stand-in account service and model gateway on loopback, a private X
// server. The tests run as disabled twins inside a session bus with a throw-away keyring
// (run_page_test_in_keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_launch.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"
#include "store/account_store.hpp"

namespace quarvel::test {

class PageApp : public ::testing::Test {
 protected:
  // `page_script`: the file's name below tests/fixtures/app.
  explicit PageApp(std::string page_script);

  // Every test of these fixtures needs the X server and the session bus of its keyring.
  void SetUp() override;

  // Starts the application with the script in this mode (window.__QUARVEL_TEST_MODE__),
  // pointed at the stand-ins; `extra` on top.
  std::unique_ptr<Launch> launch(const std::string& mode, Environment extra = {});
  // The page's final report, or nothing when it never came.
  static std::optional<Json> page_done(const Launch& app);
  // The "results" of the page's final report; nothing, with the test failed, when the
  // application did not start, the report never came or the page reported an error.
  static std::optional<Json> page_results(Launch& app);
  // Waits for the page to report "opened", lets `prepare` write what the page is to find (rows
  // written as the agent's run would), then the page's results as page_results gives them.
  // Nothing, with the test failed, when the page never opened or `prepare` failed fatally
  // (the application is then ended).
  static std::optional<Json> results_after_opened(Launch& app, const std::function<void()>& prepare);
  // Ends the application as the desktop would and expects a clean exit.
  static void end(Launch& app);
  // Waits for the page's snapshot, checks that it shows more than a blank window and keeps
  // it as screenshots/NAME beside the test binaries, printing "screenshot of WHAT: PATH".
  static void keep_snapshot(const Launch& app, const std::filesystem::path& snapshot, const std::string& name,
                            const std::string& what);
  // The account database the application opened for the first demo account.
  std::filesystem::path demo_account_database() const;
  // A connection of the test's own to that database, the workspace's one chat and that chat's
  // outputs folder (made here): where a turn the test writes leaves its produced files.
  struct ChatOutputs {
    std::shared_ptr<AccountConnection> agent;
    std::string chat;
    std::filesystem::path outputs;
  };
  Result<ChatOutputs> only_chat_outputs(const std::string& workspace) const;

  XvfbDisplay display_;
  fake::AccountService service_;
  fake::ServiceHost services_;
  std::shared_ptr<fake::ModelGateway> gateway_;

 private:
  std::string page_script_;
};

// Runs the disabled twin (SUITE.DISABLED_NAME) in a session bus with a freshly unlocked
// throw-away keyring and passes on the screenshot lines it printed.
void run_page_test_in_keyring(const std::string& test_name, std::chrono::seconds limit = std::chrono::seconds(110));

}  // namespace quarvel::test
