// The headless command host with the real set-up step: a session established through
// the host, `bootstrap`, `mark_ready` and the window's one reveal. The account service
// address points at a loopback stand-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "auth/account_key.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/command_host_client.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Starts the command host as a separate process driven by a client, with an in-process account
// service on a loopback port whose base URL is put in QUARVEL_SERVICE_BASE for the fixture's
// lifetime. service_ is installed into services_ before start, and a failed bind aborts the
// fixture by throwing. Host requests answer with an id and either ok or err: answer_of returns
// that object, sign_in opens a session through the host and returns its accessId, and database_of
// finds the account's workspace.sqlite under the profile folder the host reports, keyed by
// account_key of the base URL and user id. The tests cover bootstrap on a fresh account, the
// harness flag from a resource folder, the timing record of mark_ready and the single reveal under
// several fallback delays, each ending with the host exiting with status 0.
class SessionHost : public ::testing::Test {
 protected:
  SessionHost() {
    service_.install(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
  }

  // {"id":..,"ok":..} or {"id":..,"err":..} of a host request.
  static Json answer_of(test::CommandHostClient& host, const std::string& op, const Json& fields = Json::object()) {
    return host.answer(host.host(op, fields)).value_or(Json());
  }

  std::string sign_in(test::CommandHostClient& host, const std::string& user_id) {
    Json status = answer_of(host, "sign_in", Json{{"userId", user_id}});
    EXPECT_TRUE(status.contains("ok")) << status;
    return status["ok"].value("accessId", "");
  }

  std::filesystem::path database_of(test::CommandHostClient& host, const std::string& user_id) {
    const std::filesystem::path profile = answer_of(host, "profile")["ok"]["profileDir"].get<std::string>();
    return profile / "accounts" / account_key(services_.base_url(), user_id) / "workspace.sqlite";
  }

  fake::AccountService service_;
  fake::ServiceHost services_;
  std::unique_ptr<test::ScopedEnv> base_;
};

TEST_F(SessionHost, BootstrapsAFreshAccountAndFallsBackOnPreferencesThatAreNotJson) {
  test::CommandHostClient host;
  // Before any sign-in, bootstrap answers with the sign-in-required error.
  auto signed_out = host.run("bootstrap", Json{{"accessId", "nobody"}});
  EXPECT_EQ(signed_out.value_or(Json())["err"], std::string(test::texts::kSignInRequired));

  const std::string access_id = sign_in(host, "u1");
  auto first = host.run("bootstrap", Json{{"accessId", access_id}});
  ASSERT_TRUE(first && first->contains("ok")) << first.value_or(Json());
  // A fresh account gets one personal workspace, default preferences pointing at it, and fixed
  // version and platform values.
  const Json& answer = (*first)["ok"];
  ASSERT_EQ(answer["workspaces"].size(), 1u);
  const Json& workspace = answer["workspaces"][0];
  EXPECT_EQ(workspace["name"], "我的学习空间");
  EXPECT_EQ(workspace["kind"], "personal");
  EXPECT_TRUE(workspace["createdAt"].is_number_integer());
  EXPECT_EQ(answer["preferences"], (Json{{"route", "today"}, {"theme", "system"}, {"workspaceId", workspace["id"]}}));
  EXPECT_EQ(answer["version"], "0.6.10");
  EXPECT_EQ(answer["platform"], "linux");
  EXPECT_EQ(answer["agentAvailable"], false) << "no harness beside the host";

  // The whole account database is behind it.
  sqlite3* db = nullptr;
  // Opens the account database beside the host to inspect the schema bootstrap left.
  ASSERT_EQ(sqlite3_open(database_of(host, "u1").c_str(), &db), SQLITE_OK);
  // Runs a query that must yield a row and returns its first column as an integer.
  auto single = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW) << sql;
    const std::int64_t value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
  };
  // user_version 2 and the four named tables show the schema was migrated, full-text and
  // local-agent tables included.
  EXPECT_EQ(single("PRAGMA user_version"), 2);
  EXPECT_EQ(single("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN ('documents_fts',"
                   "'local_agent_turns','local_agent_jobs','local_terminal_grants')"),
            4);

  // A second writer, as a damaged or hand-edited file would be.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO preferences VALUES('workspace','{\"theme\":')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // This second connection is closed before the next bootstrap.
  sqlite3_close(db);
  // With the stored preferences cut off mid-JSON, bootstrap still succeeds and answers the same
  // defaults as before.
  auto fallback = host.run("bootstrap", Json{{"accessId", access_id}});
  ASSERT_TRUE(fallback && fallback->contains("ok")) << fallback.value_or(Json());
  EXPECT_EQ((*fallback)["ok"]["preferences"], answer["preferences"]);
  EXPECT_EQ(host.close_and_wait(), 0);
  EXPECT_TRUE(service_.requests().empty()) << "bootstrap asks the service nothing";
}

TEST_F(SessionHost, ReportsTheHarnessFromTheResourceFolder) {
  const auto resources = test::make_temp_dir("resources");
  std::filesystem::create_directories(resources / "harness");
  // A file at harness/quarvel-harness under the --resource-dir folder is enough for agentAvailable
  // to be true.
  std::ofstream(resources / "harness" / "quarvel-harness") << "#!/bin/sh\n";
  test::CommandHostClient host({"--resource-dir", resources.string()});
  auto answer = host.run("bootstrap", Json{{"accessId", sign_in(host, "u1")}});
  ASSERT_TRUE(answer && answer->contains("ok")) << answer.value_or(Json());
  EXPECT_EQ((*answer)["ok"]["agentAvailable"], true);
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SessionHost, MarkReadyRefusesUnknownPhasesAndWritesTheTimingRecord) {
  const auto timing = test::make_temp_dir("perf") / "timing.json";
  test::ScopedEnv perf("QUARVEL_PERF_OUTPUT", timing.string());
  // A reveal delay of 600000 ms keeps the fallback out of the way, so any reveal here comes from
  // mark_ready.
  test::CommandHostClient host({"--reveal-after", "600000"});
  // A case mismatch gets the unknown-phase text before anything is written or shown.
  EXPECT_EQ(host.run("mark_ready", Json{{"phase", "Workspace"}}).value_or(Json())["err"], "未知的加载阶段");
  EXPECT_FALSE(std::filesystem::exists(timing));
  EXPECT_EQ(answer_of(host, "window")["ok"]["shows"], 0);

  auto ready = host.run("mark_ready", Json{{"phase", "workspace"}});
  EXPECT_EQ(ready.value_or(Json())["ok"], Json(nullptr)) << ready.value_or(Json());
  std::stringstream text;
  text << std::ifstream(timing).rdbuf();
  auto record = Json::parse(text.str());
  // The host's clock is real, so the value is read back and must appear as both the native and the
  // workspace time, next to the host's pid.
  const auto ms = record["nativeReadyMs"];
  ASSERT_TRUE(ms.is_number_unsigned() && ms.get<std::uint64_t>() > 0) << text.str();
  EXPECT_EQ(text.str(), "{\"nativeReadyMs\":" + ms.dump() + ",\"pid\":" + std::to_string(host.pid()) +
                            ",\"todayContentReadyMs\":0,\"version\":\"0.6.10\",\"workspaceReadyMs\":" +
                            ms.dump() + "}");
  EXPECT_EQ(answer_of(host, "window")["ok"], (Json{{"visible", true}, {"shows", 1}, {"focuses", 1}}));
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SessionHost, TheFallbackAndTheFirstReportRevealTheWindowOnce) {
  // Delays from 0 to 30 ms let the fallback land before, near or after the report.
  for (const char* delay : {"0", "1", "3", "10", "30"}) {
    test::CommandHostClient host({"--reveal-after", delay});
    auto ready = host.run("mark_ready");
    ASSERT_EQ(ready.value_or(Json())["ok"], Json(nullptr)) << delay;
    std::this_thread::sleep_for(60ms);  // lets a late fallback run before looking
    EXPECT_EQ(answer_of(host, "window")["ok"], (Json{{"visible", true}, {"shows", 1}, {"focuses", 1}})) << delay;
    EXPECT_EQ(host.close_and_wait(), 0);
  }
  test::CommandHostClient unreported({"--reveal-after", "0"});
  Json window = Json::object();
  // Polls up to 500 times at 5 ms, about 2.5 s, for the fallback alone to reveal the window, since
  // no report is sent.
  for (int i = 0; i < 500 && window.value("shows", 0) == 0; ++i) {
    window = answer_of(unreported, "window").value("ok", Json::object());
    if (window.value("shows", 0) == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(window, (Json{{"visible", true}, {"shows", 1}, {"focuses", 1}})) << "revealed without any report";
  EXPECT_EQ(unreported.close_and_wait(), 0);
}

}  // namespace
}  // namespace quarvel
