// Establishing a session from a confirming reply: the account folder and database, the
// store in the slot, and the generation check that refuses late replies.
#include "auth/open_account_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth/account_key.hpp"
#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "common/ids.hpp"
#include "store/account_database.hpp"
#include "support/auth_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The id is passed as any JSON value, so a number or an over-long string can be tried as well.
Json confirming(Json user_id) {
  return Json{{"success", true}, {"user", {{"id", std::move(user_id)}, {"name", "小明"}}}};
}

class OpenAccountStore : public ::testing::Test {
 protected:
  // A confirming reply sets a session cookie unless the test says otherwise.
  Result<Json> open(const Json& reply, std::optional<std::string> cookie = std::string("sessionId=s0")) {
    // Passing the current generation makes each call a reply to the session as it stands now; only
    // the generation test passes an older one.
    return open_account_store(auth_, reply, std::move(cookie), test::current_generation(auth_));
  }

  SessionSlot slot_copy() {
    // The slot is copied while the lock is held, so each check reads one consistent state and no
    // assertion runs under the lock.
    auto slot = auth_.slot.lock();
    SessionSlot copy = **slot;
    return copy;
  }

  std::filesystem::path database_of(const std::string& user_id) {
    // This is the path the code under test is expected to use: the account key of service base and
    // user id under accounts, then workspace.sqlite.
    return auth_.profile_dir / "accounts" / account_key(auth_.service_base.text(), user_id) / "workspace.sqlite";
  }

  ManualClock clock_;
  test::AuthFixture account_{test::kUnreachableServiceBase, clock_};
  // Members are built in declaration order, so account_ exists before auth_ binds to its state;
  // reordering them would bind to an unbuilt object.
  AuthState& auth_ = *account_.auth;
};

// Rows of a query on a database file, each row's columns joined by "|".
std::vector<std::string> rows(const std::filesystem::path& file, const char* sql) {
  // The file is opened read-only, so inspecting it cannot change it. A failed open or prepare is
  // recorded by EXPECT, and the test goes on.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i > 0) row += "|";
      const auto* text = sqlite3_column_text(statement, i);
      // SQLite renders numbers as text here, so integers compare as strings, for example "36", and
      // NULL columns become the word NULL.
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

TEST_F(OpenAccountStore, AFirstConfirmationOpensTheAccountDatabase) {
  auto status = open(confirming("u1"), "sessionId=s1");
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE((*status)["accessId"].is_string());
  const std::string access_id = (*status)["accessId"];
  // The accessId is random, so it is read back and checked for form rather than predicted.
  EXPECT_TRUE(is_canonical_uuid_v4(access_id));
  EXPECT_EQ(*status, (Json{{"accessId", access_id},
                           {"apiOrigin", "https://account.invalid/"},
                           {"passwordAction", nullptr},
                           {"remember", false},
                           {"user", {{"id", "u1"}, {"name", "小明"}}},
                           {"warning", nullptr}}));

  const auto file = database_of("u1");
  // created_at is the manual clock's time in Unix milliseconds, so the default workspace row can
  // be matched exactly.
  const std::string created = std::to_string(now_unix_ms(clock_));
  // A length of 36 is the text form of a hyphenated UUID.
  auto workspaces = rows(file, "SELECT name, kind, created_at, length(id) FROM workspaces");
  EXPECT_EQ(workspaces, std::vector<std::string>{"我的学习空间|personal|" + created + "|36"});
  EXPECT_TRUE(rows(file, "SELECT * FROM preferences").empty());
  EXPECT_EQ(rows(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // The accessId from the status is the key require_session takes to hand back the open store.
  auto store = require_session(auth_, access_id);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->user_id, "u1");
  EXPECT_EQ((*store)->account_dir, file.parent_path());
  EXPECT_EQ(slot_copy().cookie, std::optional<std::string>("sessionId=s1"));
  EXPECT_EQ(slot_copy().verified_at, clock_.monotonic_now());
}

TEST_F(OpenAccountStore, TheSameUserKeepsItsStoreAndAnotherReplacesIt) {
  auto first = open(confirming("u1"));
  ASSERT_TRUE(first.has_value());
  auto store = require_session(auth_, (*first)["accessId"].get<std::string>());
  ASSERT_TRUE(store.has_value());

  // 100 seconds later the same user confirms again: the same accessId and the same store object,
  // and only verified_at moves.
  clock_.advance(100s);
  auto again = open(confirming("u1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["accessId"], (*first)["accessId"]);
  EXPECT_EQ(slot_copy().store, *store) << "not reopened";
  EXPECT_EQ(slot_copy().verified_at, clock_.monotonic_now()) << "confirmed again";

  // A different user replaces the store, and the first accessId stops being accepted.
  auto other = open(confirming("u2"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)["accessId"], (*first)["accessId"]);
  EXPECT_EQ(slot_copy().store->user_id, "u2");
  EXPECT_EQ(test::error_of(require_session(auth_, (*first)["accessId"].get<std::string>())),
            test::texts::kSignInRequired);

  // After a reset, the same user gets a new accessId, yet the existing database is reused as it
  // is.
  reset_session(auth_);
  auto back = open(confirming("u1"));
  ASSERT_TRUE(back.has_value());
  EXPECT_NE((*back)["accessId"], (*first)["accessId"]) << "a new session, a new accessId";
  EXPECT_EQ(rows(database_of("u1"), "SELECT count(*) FROM workspaces"), std::vector<std::string>{"1"})
      << "reopening adds no second default workspace";
}

TEST_F(OpenAccountStore, RepliesWithoutAUsableUserGiveAStatusWithoutSession) {
  // 200 bytes is the largest id accepted: the 201-byte case below is refused and at_limit itself
  // passes at the end.
  const std::string at_limit(200, 'u');
  struct Case {
    const char* name;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"password step", Json{{"passwordAction", "SET_PASSWORD"}, {"user", {{"id", "u1"}}}}},
      {"password step false", Json{{"passwordAction", false}, {"user", {{"id", "u1"}}}}},
      {"password step empty text", Json{{"passwordAction", ""}, {"user", {{"id", "u1"}}}}},
      {"201-byte id", confirming(at_limit + "u")},
      {"empty id", confirming("")},
      {"numeric id", confirming(7)},
      {"no user", Json{{"success", true}}},
      {"not an object", Json::array()},
  };
  for (const auto& c : cases) {
    // Each case starts from a live session, to show that an unusable reply clears the store
    // instead of leaving the old one.
    ASSERT_TRUE(open(confirming("u1")).has_value());
    auto status = open(c.reply, "sessionId=kept");
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE((*status)["accessId"].is_null()) << c.name;
    EXPECT_TRUE((*status)["user"].is_null()) << c.name;
    // The status echoes passwordAction only when the reply is an object holding it; otherwise it
    // is null.
    const Json action = c.reply.is_object() && c.reply.contains("passwordAction") ? c.reply["passwordAction"] : Json();
    EXPECT_EQ((*status)["passwordAction"], action) << c.name;
    EXPECT_EQ(slot_copy().store, nullptr) << c.name;
    // The unusable reply's cookie still replaces the held one, even though no store is opened.
    EXPECT_EQ(slot_copy().cookie, std::optional<std::string>("sessionId=kept")) << c.name;
  }
  auto longest = open(confirming(at_limit));
  ASSERT_TRUE(longest.has_value());
  EXPECT_TRUE((*longest)["accessId"].is_string()) << "200 bytes is accepted";
}

// A confirmation whose cookie was refused, with none held from before, could give a
// session that nothing can renew or use.
TEST_F(OpenAccountStore, AConfirmationWithoutAnyCookieEstablishesNoSession) {
  // With no cookie now and none held, the reply counts as malformed, and not even the account
  // folder is made.
  EXPECT_EQ(test::error_of(open(confirming("u1"), std::nullopt)), test::texts::kServiceReplyMalformed);
  EXPECT_EQ(slot_copy().store, nullptr);
  EXPECT_FALSE(std::filesystem::exists(database_of("u1")));

  // A cookie kept from an earlier reply (a password step's) serves.
  ASSERT_TRUE(open(Json{{"passwordAction", "SET_PASSWORD"}, {"user", {{"id", "u1"}}}}, "sessionId=step").has_value());
  // No new cookie is given, so the one held since the password step is used.
  auto completed = open(confirming("u1"), std::nullopt);
  ASSERT_TRUE(completed.has_value()) << completed.error();
  EXPECT_TRUE((*completed)["accessId"].is_string());
  EXPECT_EQ(slot_copy().cookie, std::optional<std::string>("sessionId=step"));
}

TEST_F(OpenAccountStore, AReplyToAnOlderGenerationIsRefusedAndChangesNothing) {
  // The generation is taken before the reset, so that afterwards it is out of date.
  const std::uint64_t before = test::current_generation(auth_);
  reset_session(auth_);
  // The late reply is refused as needing sign-in; its cookie is dropped and no database is
  // created.
  auto late = open_account_store(auth_, confirming("u1"), std::string("sessionId=late"), before);
  EXPECT_EQ(test::error_of(late), test::texts::kSignInRequired);
  const SessionSlot slot = slot_copy();
  EXPECT_EQ(slot.store, nullptr);
  EXPECT_FALSE(slot.cookie.has_value()) << "the late cookie is dropped";
  EXPECT_FALSE(std::filesystem::exists(database_of("u1")));

  // Once the slot is poisoned, even a reply to the current generation is refused the same way.
  test::poison(auth_.slot);
  EXPECT_EQ(test::error_of(open(confirming("u1"))), test::texts::kSignInRequired);
}

TEST_F(OpenAccountStore, ARememberedCookieIsWrittenOnceAndARefusalOnlyWarns) {
  {
    // remember is set directly in the slot so that the next confirmation writes its cookie to the
    // credential store.
    auto slot = auth_.slot.lock();
    (*slot)->remember = true;
  }
  ASSERT_TRUE(open(confirming("u1"), "sessionId=s1").has_value());
  EXPECT_EQ(account_.credentials->peek(kCredentialService, "test-account"), std::optional<std::string>("sessionId=s1"));
  // stored records the cookie last written; the next call, with no new cookie, writes nothing even
  // while writes fail.
  EXPECT_EQ(slot_copy().stored, std::optional<std::string>("sessionId=s1"));

  // From here on, every write to the credential store fails with this message.
  account_.credentials->fail_writes("keyring refused");
  auto unchanged = open(confirming("u1"), std::nullopt);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_TRUE((*unchanged)["warning"].is_null()) << "an unchanged cookie is not written again";

  // A new cookie must be written. The refusal turns remember off and adds a warning, yet the
  // session is still opened.
  auto rotated = open(confirming("u1"), "sessionId=s2");
  ASSERT_TRUE(rotated.has_value()) << "the sign-in still succeeds";
  EXPECT_EQ((*rotated)["warning"], std::string(test::texts::kRememberRefusedWarning));
  EXPECT_EQ((*rotated)["remember"], false);
  EXPECT_TRUE((*rotated)["accessId"].is_string());
}

TEST_F(OpenAccountStore, AFailedOpenLeavesNoSession) {
  ASSERT_TRUE(open(confirming("u1")).has_value());
  // A file where the account folder should be.
  const auto folder = database_of("u2").parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "not a folder";
  EXPECT_EQ(test::error_of(open(confirming("u2"), "sessionId=s2")), "无法创建账户工作空间");
  // The earlier u1 session is gone even though u2 failed, and u2's cookie is now the one held.
  EXPECT_EQ(slot_copy().store, nullptr) << "the old session was cleared first";
  EXPECT_EQ(slot_copy().cookie, std::optional<std::string>("sessionId=s2"));

  // A database file that is not a database.
  const auto broken = database_of("u3");
  std::filesystem::create_directories(broken.parent_path());
  // 4096 bytes of 'x' carry no SQLite header, so SQLite's own message is passed through unchanged.
  std::ofstream(broken) << std::string(4096, 'x');
  auto failed = open(confirming("u3"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "file is not a database");
  EXPECT_EQ(slot_copy().store, nullptr);
}

TEST_F(OpenAccountStore, ADatabaseFromANewerBuildFailsTheSignInAndStaysAsItWas) {
  ASSERT_TRUE(open(confirming("u1")).has_value());
  const auto file = database_of("u2");
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // user_version 3 is above the 2 that an opening leaves in the last test, so this file counts as
  // coming from a newer build.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE later(x); PRAGMA user_version=3;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The bytes are read before and after, to show that the refused open does not write to the file
  // at all.
  std::ifstream before_file(file, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});

  auto refused = open(confirming("u2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "本地数据来自更新版本的Quarvel，请升级应用后再打开");
  EXPECT_EQ(slot_copy().store, nullptr) << "no session remains, not even the earlier one";
  std::ifstream after_file(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_file)), {}), before);
}

TEST_F(OpenAccountStore, ATurnLeftRunningIsInterruptedAtTheNextOpeningOnly) {
  ASSERT_TRUE(open(confirming("u1")).has_value());
  const auto file = database_of("u1");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // A chat at revision 3 and a turn still marked running with a recorded model call stand for an
  // answer that stopped part way.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO local_agent_chats(id,workspace_id,title,auto_title,chat_kind,revision,created_at,"
                         "updated_at) VALUES('c1','cloud','对话',0,'GENERAL',3,1,1);"
                         "INSERT INTO local_agent_turns(id,workspace_id,chat_id,user_text,attachments,status,created_at)"
                         " VALUES('t1','cloud','c1','问','[]','running',1);"
                         "INSERT INTO local_agent_model_calls VALUES('cloud','c1','t1',0,'req-1');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  clock_.advance(10s);
  // Confirming again while the session lives keeps the database open, so the running turn is left
  // as it is.
  ASSERT_TRUE(open(confirming("u1")).has_value());
  EXPECT_EQ(rows(file, "SELECT status FROM local_agent_turns"), std::vector<std::string>{"running"})
      << "a renewal keeps the open database: nothing is interrupted";

  reset_session(auth_);
  // After a reset, the next confirmation reopens the database. That marks the turn interrupted at
  // the clock's time and raises the chat's revision from 3 to 4.
  ASSERT_TRUE(open(confirming("u1")).has_value());
  const std::string now = std::to_string(now_unix_ms(clock_));
  EXPECT_EQ(rows(file, "SELECT status, finished_at, error FROM local_agent_turns"),
            std::vector<std::string>{"interrupted|" + now +
                                     "|上次回答已中断。模型请求的费用以账户账单为准，应用不会自动重试。"});
  EXPECT_EQ(rows(file, "SELECT revision, updated_at FROM local_agent_chats"), std::vector<std::string>{"4|" + now});
  EXPECT_EQ(rows(file, "PRAGMA user_version"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace quarvel
