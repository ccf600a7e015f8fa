// Chats as the page sees them: the summary of a row, the list order, the title rule, and
// the optimistic changes (rename, settings, delete, clear) on a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "local_agent_store/chat_dir.hpp"
#include "local_agent_store/chat_records.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/auth_fixture.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::must;

// The refusal the store returns when the revision the caller saw is no longer current. Rename and
// settings also return it for a chat of another workspace, as the tests below show.
constexpr const char* kChangedText = "对话已更新，请刷新后再操作";
// The refusal returned by read, delete, page loading and chat_dir when the chat is not found under
// the given workspace.
constexpr const char* kMissingText = "本机对话不存在或不属于当前空间";

class ChatRecords : public test::ChatStoreTest {
 protected:
  // Locks the shared connection for one read. A failed lock comes back as the result's error
  // rather than a throw, so a test can check lock failures.
  Result<Json> read(const std::string& chat, const std::string& workspace = kWorkspace) {
    auto db = connection_->lock();
    if (!db) return fail(db.error());
    return read_chat(**db, workspace, chat);
  }
  // Gives the titles in the order list_chat_summaries returns them. A lock failure throws, which
  // ends the test.
  std::vector<std::string> listed_titles(const std::string& workspace = kWorkspace) {
    auto db = connection_->lock();
    if (!db) throw std::runtime_error(db.error());
    std::vector<std::string> titles;
    for (const Json& chat : must(list_chat_summaries(**db, workspace))) titles.push_back(chat["title"]);
    return titles;
  }
  // A NewChat with only the title set; project, context and settings keep their defaults.
  NewChat titled(const std::string& title) {
    NewChat chat;
    chat.title = title;
    return chat;
  }
};

// Length is counted in characters, not bytes. 120 copies of "学" are 360 UTF-8 bytes and pass,
// while 121 copies fail. Blank text, a tab inside or DEL is refused, and tabs at either end are
// trimmed.
TEST(ChatTitle, OneTo120CharactersWithoutControls) {
  auto repeat = [](const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += piece;
    return text;
  };
  const std::pair<std::string, const char*> cases[] = {
      {repeat("学", 120), nullptr},
      {repeat("学", 121), "对话标题需要 1 至 120 个字符"},
      {"   ", "对话标题需要 1 至 120 个字符"},
      {"", "对话标题需要 1 至 120 个字符"},
      {"a\tb", "对话标题需要 1 至 120 个字符"},
      {"a\u007Fb", "对话标题需要 1 至 120 个字符"},
      {"\u3000a\u3000", nullptr},
  };
  // A null refusal marks a title that must be accepted. Otherwise the exact refusal text is
  // compared.
  for (const auto& [title, refusal] : cases) {
    auto checked = check_chat_title(title);
    if (refusal != nullptr) {
      ASSERT_FALSE(checked.has_value()) << title;
      EXPECT_EQ(checked.error(), refusal) << title;
    } else {
      EXPECT_TRUE(checked.has_value()) << title;
    }
  }
  EXPECT_EQ(check_chat_title("\t学习\t").value_or(""), "学习");
}

// A bare creation stores auto_title 1 and a NULL settings column. It answers with exactly ten keys
// at revision 1, and both times take the standing clock's value.
TEST_F(ChatRecords, ANewChatWithoutArgumentsTakesTheDefaults) {
  const Json chat = create();
  EXPECT_EQ(chat.size(), 10u) << chat.dump();
  EXPECT_EQ(chat["title"], "新对话");
  EXPECT_EQ(chat["chatKind"], "GENERAL");
  EXPECT_TRUE(chat["contextRefId"].is_null());
  EXPECT_TRUE(chat["settings"].is_null());
  EXPECT_TRUE(chat["activeTurnId"].is_null());
  EXPECT_EQ(chat["revision"], 1);
  EXPECT_EQ(chat["createdAt"], 1'735'689'600'000);
  EXPECT_EQ(chat["updatedAt"], chat["createdAt"]);
  EXPECT_EQ(chat["workspaceId"], kWorkspace);
  EXPECT_TRUE(is_canonical_uuid_v4(chat["id"].get<std::string>()));
  EXPECT_EQ(rows("SELECT auto_title,settings IS NULL FROM local_agent_chats"), std::vector<std::string>{"1|1"});
}

// A given title equal to the default text after trimming still counts as chosen. So the first
// message renames only the untitled chat.
TEST_F(ChatRecords, ATitleGivenAsTheDefaultTextStillKeepsItsName) {
  const std::string given = create_id(kWorkspace, titled("  新对话 \n"));
  const std::string untitled = create_id();
  EXPECT_EQ(must(read(given))["title"], "新对话");
  begin(given, "第一条消息");
  begin(untitled, "第一条消息");
  EXPECT_EQ(must(read(given))["title"], "新对话");
  EXPECT_EQ(must(read(untitled))["title"], "第一条消息");
}

// Each of the three refusals is checked, and then the table is shown to be empty. A refused
// creation leaves no row behind.
TEST_F(ChatRecords, CreationRefusesBeforeStoringAnything) {
  NewChat long_title = titled(std::string(121, 'a'));
  auto refused = create_chat(connection(), clock_, kWorkspace, long_title);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "对话标题需要 1 至 120 个字符");

  NewChat bad_context;
  bad_context.context = ChatContext{"GOAL", std::nullopt};
  auto context = create_chat(connection(), clock_, kWorkspace, bad_context);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), "对话关联的学习内容无效");

  NewChat unknown_project;
  unknown_project.project_id = "p-elsewhere";
  // The project exists, but under cloud-2. For cloud-1 it is refused as removed.
  exec("INSERT INTO local_agent_projects(workspace_id,id,label,path,identity) VALUES('cloud-2','p-elsewhere','别处','/x','i')");
  auto project = create_chat(connection(), clock_, kWorkspace, unknown_project);
  ASSERT_FALSE(project.has_value());
  EXPECT_EQ(project.error(), "这个工作区已移除，请重新选择。");
  EXPECT_EQ(rows("SELECT count(*) FROM local_agent_chats"), std::vector<std::string>{"0"});
}

// Binding the project during creation does not raise the revision. The context reference " g1 " is
// stored trimmed.
TEST_F(ChatRecords, AProjectBoundAtCreationLeavesRevisionOne) {
  exec("INSERT INTO local_agent_projects(workspace_id,id,label,path,identity) VALUES('cloud-1','p1','课程','/x','i')");
  NewChat bound;
  bound.project_id = "p1";
  bound.context = ChatContext{"GOAL", " g1 "};
  const Json chat = create(kWorkspace, bound);
  EXPECT_EQ(chat["revision"], 1);
  EXPECT_EQ(chat["chatKind"], "GOAL");
  EXPECT_EQ(chat["contextRefId"], "g1");
  EXPECT_EQ(rows("SELECT project_id FROM local_agent_chat_projects"), std::vector<std::string>{"p1"});
}

TEST_F(ChatRecords, TheListIsNewestFirstAndLaterInsertedFirstAtEqualTimes) {
  // A workspace with no chats lists as an empty array, not as a failure.
  EXPECT_EQ(must([&] {
              auto db = connection_->lock();
              return list_chat_summaries(**db, kWorkspace);
            }()),
            Json::array());
  const std::string a = create_id(kWorkspace, titled("A"));
  const std::string b = create_id(kWorkspace, titled("B"));  // same millisecond as A
  // Moves the standing clock so C is strictly newer than A and B.
  clock_.advance(1ms);
  const std::string c = create_id(kWorkspace, titled("C"));
  // Another workspace's chat must not appear in cloud-1's list.
  create_id(kOtherWorkspace, titled("elsewhere"));
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"C", "B", "A"}));

  // Settings keep the place; a rename, even to the same title, moves to the top.
  clock_.advance(1ms);
  // A has no settings, so an expected value of nullopt matches. This raises A to revision 2 but
  // leaves updatedAt, and with it the list place, unchanged.
  must(set_chat_settings(connection(), kWorkspace, a, TurnSettings{}, std::nullopt));
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"C", "B", "A"}));
  // The rename expects revision 2 after the settings change and returns 3. It stamps a new time,
  // which puts A first.
  const Json renamed = must(rename_chat(connection(), clock_, kWorkspace, a, "A", 2));
  EXPECT_EQ(renamed["revision"], 3);
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"A", "C", "B"}));
  // Only A is acted on; the casts keep b and c from being reported unused.
  static_cast<void>(b);
  static_cast<void>(c);
}

// Read, delete and page answer "missing", while rename and settings answer "changed". The chat
// itself stays at revision 1 in its own workspace.
TEST_F(ChatRecords, AnotherWorkspacesChatIsNeverRead) {
  const std::string chat = create_id(kOtherWorkspace);
  auto read_elsewhere = read(chat, kWorkspace);
  ASSERT_FALSE(read_elsewhere.has_value());
  EXPECT_EQ(read_elsewhere.error(), kMissingText);
  auto renamed = rename_chat(connection(), clock_, kWorkspace, chat, "新名", 1);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), kChangedText);
  auto set = set_chat_settings(connection(), kWorkspace, chat, TurnSettings{}, std::nullopt);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), kChangedText);
  auto deleted = delete_chat(connection(), account_, kWorkspace, chat, 1);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), kMissingText);
  auto page = this->page(chat);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), kMissingText);
  EXPECT_EQ(must(read(chat, kOtherWorkspace))["revision"], 1);
}

// After one rename the revision is 2, so a second call still expecting 1 is refused. A blank title
// is refused even at the right revision. Neither refusal changes the title or the revision.
TEST_F(ChatRecords, RenameWithAStaleRevisionIsRefused) {
  const std::string chat = create_id();
  must(rename_chat(connection(), clock_, kWorkspace, chat, "一", 1));
  auto stale = rename_chat(connection(), clock_, kWorkspace, chat, "二", 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kChangedText);
  auto bad = rename_chat(connection(), clock_, kWorkspace, chat, " ", 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "对话标题需要 1 至 120 个字符");
  EXPECT_EQ(must(read(chat))["title"], "一");
  EXPECT_EQ(must(read(chat))["revision"], 2);
}

// The caller passes the settings it last saw. They must equal the stored ones after both are read
// into TurnSettings, not compared as raw JSON.
TEST_F(ChatRecords, SettingsCompareTheCanonicalTextOfWhatTheCallerSaw) {
  NewChat with_settings;
  with_settings.settings = TurnSettings{AgentModel::lintra, ThinkingMode::high, false};
  const std::string chat = create_id(kWorkspace, with_settings);
  const std::string plain = create_id();
  EXPECT_EQ(must(read(chat))["settings"]["thinkingMode"], "high");

  const TurnSettings next{AgentModel::sabrel, ThinkingMode::low, true};
  // The chat has settings, so claiming it had none is a stale view.
  auto none_expected = set_chat_settings(connection(), kWorkspace, chat, next, std::nullopt);
  ASSERT_FALSE(none_expected.has_value());
  EXPECT_EQ(none_expected.error(), kChangedText);
  // "max" as the caller wrote it matches the stored "high".
  const auto seen = must(parse_turn_settings(Json::parse(R"({"model":"quarvel-lintra","thinkingMode":"max"})")));
  const Json changed = must(set_chat_settings(connection(), kWorkspace, chat, next, seen));
  EXPECT_EQ(changed["settings"], Json::parse(R"({"model":"quarvel-sabrel","thinkingMode":"low","webSearchEnabled":true})"));
  EXPECT_EQ(changed["revision"], 2);
  // A settings change raises the revision without touching updatedAt.
  EXPECT_EQ(changed["updatedAt"], changed["createdAt"]);
  EXPECT_EQ(rows("SELECT settings FROM local_agent_chats WHERE id='" + chat + "'"),
            std::vector<std::string>{R"({"model":"quarvel-sabrel","thinkingMode":"low","webSearchEnabled":true})"});

  // Plain starts without settings, so nullopt matches once. After that, nullopt no longer matches,
  // and only passing `next` as the seen value succeeds.
  must(set_chat_settings(connection(), kWorkspace, plain, next, std::nullopt));
  auto again_without = set_chat_settings(connection(), kWorkspace, plain, TurnSettings{}, std::nullopt);
  ASSERT_FALSE(again_without.has_value());
  EXPECT_EQ(again_without.error(), kChangedText);
  must(set_chat_settings(connection(), kWorkspace, plain, TurnSettings{}, next));
}

TEST_F(ChatRecords, AStoredSettingsTextThatIsNotValidMakesTheChatUnreadable) {
  const std::string chat = create_id();
  // The UPDATE has no WHERE, so it rewrites every chat's settings with a key named twice.
  exec("UPDATE local_agent_chats SET settings='{\"model\":\"quarvel-lintra\",\"model\":\"quarvel-lintra\"}'");
  const char* refusal = "Conversion error from type Text at index: 9, duplicate field `model`";
  auto read_one = read(chat);
  ASSERT_FALSE(read_one.has_value());
  EXPECT_EQ(read_one.error(), refusal);
  auto db = connection_->lock();
  ASSERT_TRUE(db.has_value());
  // Listing and row deletion read the same column and fail with the same text. One bad row blocks
  // the whole list.
  auto listed = list_chat_summaries(**db, kWorkspace);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), refusal);
  auto deleted = delete_chat_rows(**db, kWorkspace, chat, 1);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), refusal);
}

// Begin and finish together take the revision from 1 to 3. So 2 is first refused because a turn is
// running, and then refused as stale.
TEST_F(ChatRecords, DeletionRefusesARunningTurnAndAStaleRevision) {
  const std::string chat = create_id();
  const std::string turn = begin(chat);
  EXPECT_EQ(must(read(chat))["activeTurnId"], turn);
  auto running = delete_chat(connection(), account_, kWorkspace, chat, 2);
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error(), "请先停止当前回答，再删除对话");
  must(finish_turn(connection(), clock_, kWorkspace, chat, turn, "completed", std::nullopt));
  EXPECT_TRUE(must(read(chat))["activeTurnId"].is_null());
  auto stale = delete_chat(connection(), account_, kWorkspace, chat, 2);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kChangedText);
  // Refused deletions queue no folder cleanup.
  EXPECT_EQ(rows("SELECT count(*) FROM local_agent_file_cleanup"), std::vector<std::string>{"0"});

  // The chat folder holds a file. A successful delete removes it, all chat and turn rows, and
  // leaves the cleanup queue empty.
  const auto folder = must(chat_dir(*store_, kWorkspace, chat));
  std::ofstream(folder / "a.txt") << "附件";
  must(delete_chat(connection(), account_, kWorkspace, chat, 3));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM local_agent_chats),(SELECT count(*) FROM local_agent_turns),"
                 "(SELECT count(*) FROM local_agent_file_cleanup)"),
            std::vector<std::string>{"0|0|0"});
}

TEST_F(ChatRecords, AFolderThatCannotBeRemovedStaysQueuedAndTheChatStaysDeleted) {
  const std::string chat = create_id();
  const auto folder = must(chat_dir(*store_, kWorkspace, chat));
  // A plain file takes the folder's place, so removing the folder fails.
  std::filesystem::remove(folder);
  std::ofstream(folder) << "a file where the folder belongs";
  auto deleted = delete_chat(connection(), account_, kWorkspace, chat, 1);
  ASSERT_FALSE(deleted.has_value());
  // The rows are still deleted. The chat id waits in the cleanup queue, and the error reports the
  // partial result.
  EXPECT_EQ(deleted.error(), "对话记录已删除，部分附件将在下次登录时继续清理");
  EXPECT_EQ(rows("SELECT count(*) FROM local_agent_chats"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT chat_id FROM local_agent_file_cleanup"), std::vector<std::string>{chat});
}

// B is renamed first, so the current pairs are (a, 1) and (b, 2).
TEST_F(ChatRecords, ClearingNeedsEveryChatOfTheWorkspaceAtItsRevision) {
  const std::string a = create_id();
  const std::string b = create_id();
  const std::string elsewhere = create_id(kOtherWorkspace);
  must(rename_chat(connection(), clock_, kWorkspace, b, "改过", 1));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> entries;
    const char* refusal;
  };
  // Leaving a chat out or naming a stale revision gives "changed", and naming another workspace's
  // chat gives "missing". Each refusal leaves all three rows in place.
  const Case cases[] = {
      {"one left out", {{a, 1}}, kChangedText},
      {"another workspace's chat", {{a, 1}, {elsewhere, 1}}, kMissingText},
      {"a stale revision, named last", {{a, 1}, {b, 1}}, kChangedText},
      {"a stale revision, named first", {{b, 1}, {a, 1}}, kChangedText},
  };
  for (const auto& c : cases) {
    auto cleared = clear_chats(connection(), account_, kWorkspace, c.entries);
    ASSERT_FALSE(cleared.has_value()) << c.name;
    EXPECT_EQ(cleared.error(), c.refusal) << c.name;
    EXPECT_EQ(rows("SELECT count(*) FROM local_agent_chats"), std::vector<std::string>{"3"}) << c.name;
  }
  // Entry order does not matter. Only cloud-1's chats go, and an empty list then succeeds because
  // nothing is left to name.
  must(clear_chats(connection(), account_, kWorkspace, {{b, 2}, {a, 1}}));
  EXPECT_EQ(rows("SELECT id FROM local_agent_chats"), std::vector<std::string>{elsewhere});
  must(clear_chats(connection(), account_, kWorkspace, {}));
}

TEST_F(ChatRecords, ChatFolderIsMadeOnlyForAChatTheStoreCanRead) {
  const std::string chat = create_id();
  // chat_dir creates the folder for a chat it can read in that workspace.
  auto made = chat_dir(*store_, kWorkspace, chat);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  auto elsewhere = chat_dir(*store_, kOtherWorkspace, chat);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), kMissingText);

  // With a file where the folder should be, the path is rejected instead of reused.
  std::filesystem::remove(*made);
  std::ofstream(*made) << "a file where the folder belongs";
  auto invalid = chat_dir(*store_, kWorkspace, chat);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "本机对话目录无效");

  // A row inserted directly with an id that is not a UUID is refused before any folder is made.
  exec("INSERT INTO local_agent_chats(id,workspace_id,title,auto_title,chat_kind,revision,created_at,updated_at) "
       "VALUES('not-a-uuid','cloud-1','对话',1,'GENERAL',1,1,1)");
  auto bad_id = chat_dir(*store_, kWorkspace, "not-a-uuid");
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error(), "本机对话标识无效");

  // Unreadable settings make chat_dir fail as well, so it reads the chat before touching the disk.
  exec("UPDATE local_agent_chats SET settings='not json'");
  auto unreadable = chat_dir(*store_, kWorkspace, chat);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("Conversion error from type Text at index: 9, ")) << unreadable.error();

  // A poisoned connection lock is reported as its own error.
  test::poison(connection());
  auto poisoned = chat_dir(*store_, kWorkspace, chat);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quarvel
