#include "app/page_app.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/png_colours.hpp"
#include "auth/account_key.hpp"
#include "services/demo_accounts.hpp"
#include "store/chat_folders.hpp"
#include "support/agent_connection.hpp"
#include "support/keyring_session.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

PageApp::PageApp(std::string page_script) : page_script_(std::move(page_script)) {
  service_.install(services_);
  gateway_ = fake::add_model_gateway(services_);
  if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
}

// The service and the gateway share one base URL because both live on services_. The bus address
// is passed through, or left empty when unset, although SetUp requires it.
std::unique_ptr<Launch> PageApp::launch(const std::string& mode, Environment extra) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  Environment environment{
      {"QUARVEL_SERVICE_BASE", services_.base_url()},
      {"QUARVEL_GATEWAY_BASE", services_.base_url()},
      {"DBUS_SESSION_BUS_ADDRESS", bus != nullptr ? bus : ""},
  };
  const auto script = make_temp_dir("page") / page_script_;
  // The helpers every page script shares come first, in the same script.
  std::ifstream helpers(app_fixture("page_helpers.js"), std::ios::binary);
  std::ifstream fixture(app_fixture(page_script_), std::ios::binary);
  // The mode goes in as a JSON string literal, so "signed-in" becomes window.__QUARVEL_TEST_MODE__
  // = "signed-in"; ahead of the helpers and the page's own script.
  std::ofstream(script) << "window.__QUARVEL_TEST_MODE__ = " << write_json(Json(mode)) << ";\n"
                        << helpers.rdbuf() << fixture.rdbuf();
  environment["QUARVEL_TEST_PAGE_SCRIPT"] = script.string();
  // Entries in extra override the defaults above, QUARVEL_TEST_PAGE_SCRIPT included.
  for (auto& [key, value] : extra) environment[key] = value;
  return std::make_unique<Launch>(display_, mode, std::move(environment));
}

void PageApp::SetUp() {
  ASSERT_TRUE(display_.started()) << "Xvfb did not start";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs inside dbus-run-session";
}

std::optional<Json> PageApp::page_done(const Launch& app) {
  return app.report().wait_for([](const Json& line) { return line.contains("page") && line["page"].contains("done"); },
                               kStartLimit);
}

// This returns nullopt, after recording a non-fatal failure, when the process did not start, the
// page never reported, or it reported an error. A "done" line without results yields a null Json,
// not nullopt.
std::optional<Json> PageApp::page_results(Launch& app) {
  if (!app.process().started()) {
    ADD_FAILURE() << "the application did not start";
    return std::nullopt;
  }
  auto done = page_done(app);
  if (!done) {
    ADD_FAILURE() << "the page never reported" << app.diagnostics();
    return std::nullopt;
  }
  const Json& page = (*done)["page"];
  if (page.contains("error")) {
    ADD_FAILURE() << page.dump(2) << app.diagnostics();
    return std::nullopt;
  }
  return page.contains("results") ? page["results"] : Json();
}

// The test's writes happen only after the page reports "opened". An ASSERT inside prepare leaves
// only the lambda, so HasFatalFailure catches it and the application is stopped rather than left
// running.
std::optional<Json> PageApp::results_after_opened(Launch& app, const std::function<void()>& prepare) {
  if (!app.process().started()) {
    ADD_FAILURE() << "the application did not start";
    return std::nullopt;
  }
  auto opened = app.report().wait_for(
      [](const Json& line) { return line.contains("page") && line["page"].contains("opened"); }, kStartLimit);
  if (!opened) {
    ADD_FAILURE() << "the page never opened" << app.diagnostics();
    return std::nullopt;
  }
  prepare();
  if (::testing::Test::HasFatalFailure()) {
    end(app);
    return std::nullopt;
  }
  return page_results(app);
}

// The process must exit with code 0 within kExitLimit after SIGTERM.
void PageApp::end(Launch& app) {
  app.process().send_signal(SIGTERM);
  EXPECT_EQ(app.process().wait_exit(kExitLimit), 0) << app.diagnostics();
}

// More than two colours are required, so a blank or near-blank image fails. The kept copy under
// screenshots/ in the working folder replaces any earlier one.
void PageApp::keep_snapshot(const Launch& app, const std::filesystem::path& snapshot, const std::string& name,
                            const std::string& what) {
  auto shot = app.report().wait_for([](const Json& line) { return line.contains("snapshot"); }, std::chrono::seconds(5));
  ASSERT_TRUE(shot) << app.diagnostics();
  EXPECT_FALSE(shot->contains("error")) << shot->dump();
  auto colours = count_png_colours(snapshot);
  ASSERT_TRUE(colours.has_value());
  EXPECT_GT(*colours, 2u);
  const auto kept = std::filesystem::current_path() / "screenshots" / name;
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::copy_file(snapshot, kept, std::filesystem::copy_options::overwrite_existing);
  std::cout << "screenshot of " << what << ": " << kept.string() << "\n";
}

// The path is empty when QUARVEL_PROFILE_DIR is unset. Otherwise the account folder is keyed by
// the service base URL and the first demo user's id.
std::filesystem::path PageApp::demo_account_database() const {
  const char* profile = std::getenv("QUARVEL_PROFILE_DIR");
  if (profile == nullptr) return {};
  return std::filesystem::path(profile) / "accounts" / account_key(services_.base_url(), fake::demo_users().front().id) /
         "workspace.sqlite";
}

// Each step that can fail passes its error on. The chat folder is created if absent, and its
// "outputs" subfolder is made before the connection is moved into the result.
Result<PageApp::ChatOutputs> PageApp::only_chat_outputs(const std::string& workspace) const {
  const auto file = demo_account_database();
  auto agent = open_agent_connection(file);
  if (!agent) return fail(agent.error());
  auto chat = only_chat(**agent, workspace);
  if (!chat) return fail(chat.error());
  auto folder = chat_dir_path(file.parent_path(), workspace, *chat, /*create=*/true);
  if (!folder) return fail(folder.error());
  if (!*folder) return fail("no folder for chat " + *chat);
  ChatOutputs found{std::move(*agent), std::move(*chat), **folder / "outputs"};
  std::error_code error;
  std::filesystem::create_directories(found.outputs, error);
  if (error) return fail("cannot make " + found.outputs.string() + ": " + error.message());
  return found;
}

// The named test reruns in a keyring session. Its output must report exactly one passed test, and
// its screenshot lines are echoed so they show in this run's output.
void run_page_test_in_keyring(const std::string& test_name, std::chrono::seconds limit) {
  if (auto missing = missing_keyring_tool()) GTEST_SKIP() << *missing << " is not installed";
  auto result = run_in_keyring_session(test_name, limit);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("screenshot of ")) std::cout << line << "\n";
  }
}

}  // namespace quarvel::test
