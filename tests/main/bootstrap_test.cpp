// `bootstrap`: the start screen of the signed-in account, read from its database.
#include "main/bootstrap_command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "auth/require_session.hpp"
#include "main/shell_fixture.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Shell fixture with one signed-in user; the helpers act on that account's own store to plant rows
// the commands would not write.
class Bootstrap : public test::ShellTest {
 protected:
  Bootstrap() { access_id_ = test::sign_in(*account_.auth, "user-1"); }

  std::optional<ReplyOutcome> bootstrap() { return call("bootstrap", Json{{"accessId", access_id_}}); }

  // Dereferenced unchecked, so it relies on the session opened in the constructor still being
  // live.
  std::shared_ptr<AccountStore> store() { return *require_session(*account_.auth, access_id_); }

  // Runs SQL on the account's own connection.
  void sql(const std::string& text) {
    auto db = store()->connection->lock();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->exec(text)) << text;
  }

  void store_preference(const std::string& value) {
    auto db = store()->connection->lock();
    // INSERT OR REPLACE keeps a single workspace row, so each case overwrites the previous one.
    auto insert = (*db)->prepare("INSERT OR REPLACE INTO preferences VALUES('workspace',?1)");
    ASSERT_TRUE(insert && insert->bind_text(1, value) && insert->step());
  }

  std::string access_id_;
};

TEST_F(Bootstrap, AFreshAccountGetsItsWorkspaceAndDefaultPreferences) {
  auto answer = test::resolved_json(bootstrap());
  ASSERT_TRUE(answer.has_value()) << test::rejected_value(bootstrap()).value_or(Json());
  ASSERT_EQ((*answer)["workspaces"].size(), 1u);
  const Json& workspace = (*answer)["workspaces"][0];
  ASSERT_TRUE(workspace["id"].is_string());
  EXPECT_TRUE(workspace["createdAt"].is_number_integer()) << "an integer, not a text";
  // The fixture clock has not moved, so the default workspace's createdAt is its current time in
  // milliseconds.
  const Json expected{
      {"workspaces",
       {{{"id", workspace["id"]}, {"name", "我的学习空间"}, {"kind", "personal"}, {"createdAt", now_unix_ms(clock_)}}}},
      {"preferences", {{"theme", "system"}, {"workspaceId", workspace["id"]}, {"route", "today"}}},
      {"version", "0.6.10"},
      {"platform", "linux"},
      {"agentAvailable", false}};
  EXPECT_EQ(*answer, expected);
}

TEST_F(Bootstrap, StoredPreferencesComeBackAsStoredUnlessTheyAreNotJson) {
  auto defaults = test::resolved_json(bootstrap())->at("preferences");
  // 128 nested arrays is valid JSON yet comes back as the defaults, so the reader refuses nesting
  // this deep.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string stored;
    std::optional<Json> expected;  // none: the defaults
  };
  // Any valid JSON, even a list, text or null, comes back as stored, and surrounding whitespace is
  // accepted; trailing text, empty text and overly deep nesting give the defaults.
  const std::vector<Case> cases = {
      {R"({"theme":"dark"})", Json{{"theme", "dark"}}},
      {R"({"route":"learn","extra":[1,2]})", Json{{"route", "learn"}, {"extra", {1, 2}}}},
      {"  [1,2]\n", Json{1, 2}},
      {R"("text")", Json("text")},
      {"null", Json(nullptr)},
      {"not json", std::nullopt},
      {R"({"theme":"dark"} trailing)", std::nullopt},
      {"", std::nullopt},
      {deep, std::nullopt},
  };
  for (const auto& c : cases) {
    store_preference(c.stored);
    auto answer = test::resolved_json(bootstrap());
    ASSERT_TRUE(answer.has_value()) << c.stored;
    EXPECT_EQ((*answer)["preferences"], c.expected.value_or(defaults)) << c.stored;
  }
}

TEST_F(Bootstrap, ListsWorkspacesOldestFirstAndDefaultsToTheOldest) {
  // A createdAt too large for 32 bits must still come back as the same integer.
  sql("INSERT INTO workspaces VALUES('newer','后来的','teaching',9999999999999)");
  sql("INSERT INTO workspaces VALUES('older','更早的','personal',1)");
  auto answer = test::resolved_json(bootstrap());
  ASSERT_TRUE(answer.has_value());
  const Json& list = (*answer)["workspaces"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "older");
  EXPECT_EQ(list[2]["id"], "newer");
  EXPECT_EQ(list[2]["createdAt"], 9999999999999);
  // With no stored preferences, the default workspaceId is the oldest workspace, not the one
  // created at sign-in.
  EXPECT_EQ((*answer)["preferences"]["workspaceId"], "older");
}

TEST_F(Bootstrap, TheAgentIsAvailableOnlyWithTheHarnessFileInPlace) {
  const auto folder = resources_ / "harness";
  std::filesystem::create_directories(folder);
  auto available = [&] { return test::resolved_json(bootstrap())->at("agentAvailable"); };
  EXPECT_EQ(available(), false) << "empty harness folder";
  std::filesystem::create_directories(folder / "quarvel-harness");
  // A folder with the harness name does not count.
  EXPECT_EQ(available(), false) << "a folder of that name";
  std::filesystem::remove(folder / "quarvel-harness");
  // A link whose target does not exist counts as absent; once the target is written it counts, so
  // the link is followed.
  std::filesystem::create_symlink(folder / "missing", folder / "quarvel-harness");
  EXPECT_EQ(available(), false) << "a dangling link";
  std::ofstream(folder / "missing") << "#!/bin/sh\n";
  EXPECT_EQ(available(), true) << "a link to a file is followed";
  std::filesystem::remove(folder / "quarvel-harness");
  std::ofstream(folder / "quarvel-harness") << "#!/bin/sh\n";
  EXPECT_EQ(available(), true);
  // Without accessId the call is refused with some text.
  EXPECT_EQ(test::rejected_value(call("bootstrap", Json::object())).value_or(Json()).is_string(), true)
      << "accessId is required";
}

TEST_F(Bootstrap, AStaleOrForeignSessionIsRefusedBeforeTheDatabase) {
  // With the connection poisoned, reaching the database would answer the poisoned text.
  test::poison(*store()->connection);
  EXPECT_EQ(test::rejected_value(call("bootstrap", Json{{"accessId", "someone-else"}})),
            Json(std::string(test::texts::kSignInRequired)));
  // 300 seconds after sign-in, the same session is refused.
  clock_.advance(300s);
  EXPECT_EQ(test::rejected_value(bootstrap()), Json(std::string(test::texts::kSignInRequired)));
}

TEST_F(Bootstrap, DatabaseFailuresAnswerTheirOwnText) {
  // A created_at stored as text makes reading the row fail with the column error for index 3.
  sql("INSERT INTO workspaces VALUES('odd','名字','personal','yesterday')");
  EXPECT_EQ(test::rejected_value(bootstrap()),
            Json("Invalid column type Text at index: 3, name: created_at"));
  sql("DELETE FROM workspaces");
  // With no workspaces at all, bootstrap fails instead of creating one.
  EXPECT_EQ(test::rejected_value(bootstrap()), Json("Query returned no rows"));
  test::poison(*store()->connection);
  EXPECT_EQ(test::rejected_value(bootstrap()), Json(std::string(test::texts::kPoisonedLock)));
}

}  // namespace
}  // namespace quarvel
