// The chat commands as the page calls them: the headless command host with a signed-in
// session, the account service stand-in confirming workspace membership, and the
// account's database file, where a second connection plays the agent that runs turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_store/turns.hpp"
#include "support/agent_connection.hpp"
#include "support/eventually.hpp"
#include "support/signed_in_host.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// The error text for a stale write. In these tests it answers a rename or delete whose
// expectedRevision no longer matches, a settings change whose `expected` does not match, a clear
// whose map leaves out a chat, and a rename, settings change or clear aimed at a chat of another
// workspace.
constexpr const char* kChanged = "对话已更新，请刷新后再操作";
// The error text returned by get and delete for a chat that is not in the given workspace, and by
// a clear whose map names a chat of another workspace.
constexpr const char* kMissing = "本机对话不存在或不属于当前空间";

class ChatCommandsHost : public test::SignedInHost {
 protected:
  // Every command needs both ids. They are written over any same keys in `more`, so a test that
  // wants another accessId must set it after this call, as the gate test does.
  Json args(const std::string& workspace, Json more = Json::object()) {
    more["accessId"] = access_id_;
    more["workspaceId"] = workspace;
    return more;
  }

  Json create(const std::string& workspace, Json more = Json::object()) {
    return ok("local_agent_create_chat", args(workspace, std::move(more)));
  }
  std::vector<std::string> titles(const std::string& workspace) {
    std::vector<std::string> out;
    // The list comes newest first, so `titles` keeps that order. Each `chat["title"]` converts to
    // a string as it is pushed.
    for (const Json& chat : ok("local_agent_list_chats", args(workspace))) out.push_back(chat["title"]);
    return out;
  }

  // A connection of its own to the account's database file, as the agent's run would use.
  AccountConnection& agent() {
    // Opened once on first use and reused for the rest of the test. An open failure throws, which
    // ends the test instead of running on a null connection.
    if (!agent_) {
      // The same file the host's commands read, so a turn begun or SQL run here shows up in the
      // next command's answer.
      auto opened = test::open_agent_connection(account_dir() / "workspace.sqlite");
      if (!opened) throw std::runtime_error(opened.error());
      agent_ = std::move(*opened);
    }
    return *agent_;
  }
  std::string begin(const std::string& workspace, const std::string& chat, const std::string& text = "问题") {
    const std::string id = new_uuid_text();
    // The expected value is a bool, and the check below needs both success and `true`. The turn
    // starts with an empty attachment list.
    auto begun = begin_turn(agent(), system_clock_source(), workspace, chat, id, text, Json::array());
    // The error is streamed only on failure. A `false` result fails with an empty message.
    EXPECT_TRUE(begun.has_value() && *begun) << (begun ? "" : begun.error());
    return id;
  }
  void finish(const std::string& workspace, const std::string& chat, const std::string& turn) {
    // Ends the turn as completed with no error text, which clears the chat's activeTurnId.
    auto finished = finish_turn(agent(), system_clock_source(), workspace, chat, turn, "completed", std::nullopt);
    EXPECT_TRUE(finished.has_value()) << finished.error();
  }
  void write_file_sql(const std::string& sql) {
    auto db = agent().lock();
    // An ASSERT in a void helper only returns from the helper. The caller keeps running after a
    // failed lock or exec.
    ASSERT_TRUE(db.has_value());
    auto done = (*db)->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Waits until the wall clock has passed `ms`, so the next change is strictly newer.
  static void wait_past(std::int64_t ms) {
    // The comparison is strict. With ms = 1000 the wait ends at 1001 or later, so a change made
    // next gets an updatedAt above ms.
    ASSERT_TRUE(test::eventually([ms] { return static_cast<std::int64_t>(now_unix_ms()) > ms; }));
  }

  std::shared_ptr<AccountConnection> agent_;  // closed before the host stops
};

TEST_F(ChatCommandsHost, CreatesWithDefaultsOrWithEveryArgument) {
  EXPECT_EQ(ok("local_agent_list_chats", args("w1")), Json::array());
  const Json plain = create("w1");
  EXPECT_EQ(plain["title"], "新对话");
  EXPECT_EQ(plain["chatKind"], "GENERAL");
  EXPECT_TRUE(plain["contextRefId"].is_null());
  EXPECT_TRUE(plain["settings"].is_null());
  EXPECT_TRUE(plain["activeTurnId"].is_null());
  // A new chat starts at revision 1, and each later write raises it by one.
  EXPECT_EQ(plain["revision"], 1);
  EXPECT_EQ(plain["createdAt"], plain["updatedAt"]);
  EXPECT_EQ(plain["workspaceId"], "w1");

  // Title and refId are trimmed. A context of type GOAL sets chatKind.
  const Json full = create("w1", Json{{"title", " 期末复习 "},
                                      {"context", {{"type", "GOAL"}, {"refId", "  g1  "}}},
                                      {"settings", {{"model", "quarvel-sabrel"}, {"thinkingMode", "max"}}}});
  EXPECT_EQ(full["title"], "期末复习");
  EXPECT_EQ(full["chatKind"], "GOAL");
  EXPECT_EQ(full["contextRefId"], "g1");
  // Settings come back normalized: "max" is returned as "high", and the missing webSearchEnabled
  // is filled with false.
  EXPECT_EQ(full["settings"],
            Json::parse(R"({"model":"quarvel-sabrel","thinkingMode":"high","webSearchEnabled":false})"));

  const Json opened = ok("local_agent_get_chat", args("w1", Json{{"chatId", full["id"]}}));
  EXPECT_EQ(opened["messages"], Json::array());
  EXPECT_TRUE(opened["olderCursor"].is_null());
  EXPECT_EQ(opened["workState"], Json::parse(R"({"todos":[]})"));
  EXPECT_EQ(opened["title"], "期末复习");

  // Each failed create below must leave no chat behind, which the title check at the end confirms.
  EXPECT_EQ(err("local_agent_create_chat", args("w1", Json{{"context", {{"type", "GENERAL"}, {"refId", ""}}}})),
            "对话关联的学习内容无效");
  // 121 characters is one past the 120 limit in the message.
  EXPECT_EQ(err("local_agent_create_chat", args("w1", Json{{"title", std::string(121, 'a')}})),
            "对话标题需要 1 至 120 个字符");
  EXPECT_EQ(err("local_agent_create_chat", args("w1", Json{{"projectId", "p-none"}})), "这个工作区已移除，请重新选择。");
  // An unknown key inside context is refused with the parser's text naming the key.
  EXPECT_EQ(err("local_agent_create_chat", args("w1", Json{{"context", {{"kind", "GOAL"}}}})),
            "invalid args `context` for command `local_agent_create_chat`: unknown field `kind`, expected `type` or "
            "`refId`");
  // Only the two successful creates exist. The later one, with the full arguments, lists first.
  EXPECT_EQ(titles("w1"), (std::vector<std::string>{"期末复习", "新对话"}));
}

TEST_F(ChatCommandsHost, ListsNewestFirstAndPagesThroughTurns) {
  create("w1", Json{{"title", "A"}});
  create("w1", Json{{"title", "B"}});
  const Json c = create("w1", Json{{"title", "C"}});
  EXPECT_EQ(titles("w1"), (std::vector<std::string>{"C", "B", "A"}));

  // A settings change keeps the place; a rename moves to the top.
  const Json listed = ok("local_agent_list_chats", args("w1"));
  // Taken from newest-first order: index 2 is A, the oldest, and index 1 is B.
  const Json& a = listed[2];
  const Json& b = listed[1];
  // A settings change leaves updatedAt as it was (the settings test checks this), so B keeps its
  // place.
  ok("local_agent_set_chat_settings", args("w1", Json{{"chatId", b["id"]}, {"settings", Json::object()}}));
  EXPECT_EQ(titles("w1"), (std::vector<std::string>{"C", "B", "A"}));
  // Without this wait, A's rename could land in the same millisecond as C's creation, and the
  // order between them would not be decided by time.
  wait_past(c["updatedAt"]);
  ok("local_agent_rename_chat", args("w1", Json{{"chatId", a["id"]}, {"title", "A2"}, {"expectedRevision", 1}}));
  EXPECT_EQ(titles("w1"), (std::vector<std::string>{"A2", "C", "B"}));

  // 40 turns: a page of the newest 32, then the 8 before them.
  const std::string chat = c["id"];
  std::vector<std::string> turns;
  for (int i = 0; i < 40; ++i) {
    turns.push_back(begin("w1", chat, "第" + std::to_string(i) + "问"));
    finish("w1", chat, turns.back());
  }
  const Json newest = ok("local_agent_get_chat", args("w1", Json{{"chatId", chat}}));
  // 40 turns × 2 messages would be 80. The page holds the newest 32 turns, 8 through 39, which
  // makes 64 messages.
  ASSERT_EQ(newest["messages"].size(), 64u);
  EXPECT_EQ(newest["messages"][0]["turnId"], turns[8]);
  EXPECT_EQ(newest["messages"][63]["id"], turns[39] + ":assistant");
  // The cursor is the oldest turn on the page. Passed back as beforeTurnId, it returns the turns
  // before it.
  EXPECT_EQ(newest["olderCursor"], turns[8]);
  const Json older = ok("local_agent_get_chat", args("w1", Json{{"chatId", chat}, {"beforeTurnId", turns[8]}}));
  // Turns 0 to 7 at two messages each give 16 messages. No older turn remains, so there is no
  // cursor.
  ASSERT_EQ(older["messages"].size(), 16u);
  EXPECT_EQ(older["messages"][0]["content"], "第0问");
  EXPECT_TRUE(older["olderCursor"].is_null());
  EXPECT_EQ(err("local_agent_get_chat", args("w1", Json{{"chatId", chat}, {"beforeTurnId", new_uuid_text()}})),
            "这段消息不属于当前对话");
  // The title came from the first message; the turns raised the revision.
  EXPECT_EQ(newest["title"], "C");
  // 1 at creation plus 2 per turn (begin and finish each add one) × 40 turns = 81. Only A and B
  // were renamed or changed, not C.
  EXPECT_EQ(newest["revision"], 81);
}

TEST_F(ChatCommandsHost, RenameWithAStaleRevisionGetsTheConflictText) {
  const Json chat = create("w1");
  const Json renamed =
      ok("local_agent_rename_chat", args("w1", Json{{"chatId", chat["id"]}, {"title", "新名"}, {"expectedRevision", 1}}));
  EXPECT_EQ(renamed["title"], "新名");
  // The rename raised revision 1 to 2, so expectedRevision 1 is now stale.
  EXPECT_EQ(renamed["revision"], 2);
  EXPECT_EQ(err("local_agent_rename_chat",
                args("w1", Json{{"chatId", chat["id"]}, {"title", "又一个"}, {"expectedRevision", 1}})),
            kChanged);
  // 2.0 equals the current revision but is refused at parsing because it is not an integer.
  EXPECT_EQ(err("local_agent_rename_chat",
                args("w1", Json{{"chatId", chat["id"]}, {"title", "又一个"}, {"expectedRevision", 2.0}})),
            "invalid args `expectedRevision` for command `local_agent_rename_chat`: expected a whole number, found a "
            "fractional number");
  // Neither refused rename changed the title.
  EXPECT_EQ(titles("w1"), std::vector<std::string>{"新名"});
}

TEST_F(ChatCommandsHost, SettingsRoundTripThroughTheirCanonicalText) {
  const Json chat = create("w1", Json{{"settings", {{"thinkingMode", "off"}, {"webSearchEnabled", true}}}});
  // As at creation before, "off" is stored as "low", and a default model fills the missing one.
  EXPECT_EQ(chat["settings"],
            Json::parse(R"({"model":"quarvel-mordane","thinkingMode":"low","webSearchEnabled":true})"));
  // Settings are also accepted as a positional array of model and thinking mode.
  const Json set_args = args("w1", Json{{"chatId", chat["id"]}, {"settings", Json::array({"quarvel-lintra", "high"})}});
  // The chat already has settings, so a change without `expected` is treated as stale.
  EXPECT_EQ(err("local_agent_set_chat_settings", set_args), kChanged) << "a chat with settings needs them expected";

  Json expected_args = set_args;
  // Key order and form differ from what is stored, but this normalizes the same way as the
  // creation arguments did, so it matches the stored settings.
  expected_args["expected"] = Json{{"webSearchEnabled", true}, {"thinkingMode", {{"off", nullptr}}}};
  const Json changed = ok("local_agent_set_chat_settings", expected_args);
  // The new settings replace the old ones whole: webSearchEnabled goes back to false because the
  // array leaves it out.
  EXPECT_EQ(changed["settings"],
            Json::parse(R"({"model":"quarvel-lintra","thinkingMode":"high","webSearchEnabled":false})"));
  EXPECT_EQ(changed["revision"], 2);
  // Settings raise the revision but leave updatedAt, and so the list order, as they were.
  EXPECT_EQ(changed["updatedAt"], chat["updatedAt"]);
  // The same `expected` is now stale, because the stored settings have changed.
  EXPECT_EQ(err("local_agent_set_chat_settings", expected_args), kChanged);
  // What the page got back is what it passes next.
  Json next_args = set_args;
  // An empty object means all defaults.
  next_args["settings"] = Json::object();
  next_args["expected"] = changed["settings"];
  EXPECT_EQ(ok("local_agent_set_chat_settings", next_args)["revision"], 3);

  Json null_settings = set_args;
  null_settings["settings"] = nullptr;
  EXPECT_EQ(err("local_agent_set_chat_settings", null_settings),
            "invalid args `settings` for command `local_agent_set_chat_settings`: invalid type: null, expected struct "
            "TurnSettings");
  Json bad_mode = set_args;
  bad_mode["settings"] = Json{{"thinkingMode", "Medium"}};
  // Variant names are matched exactly, so "Medium" is not "medium".
  EXPECT_EQ(err("local_agent_set_chat_settings", bad_mode),
            "invalid args `settings` for command `local_agent_set_chat_settings`: unknown variant `Medium`, expected "
            "one of `low`, `off`, `medium`, `high`, `max`");

  // A stored text that names a key twice makes the chat unreadable.
  write_file_sql(R"(UPDATE local_agent_chats SET settings='{"model":"quarvel-lintra","model":"quarvel-lintra"}')");
  const std::string refusal = "Conversion error from type Text at index: 9, duplicate field `model`";
  // Listing and loading both fail on the duplicate key, with the row-reading error text.
  EXPECT_EQ(err("local_agent_list_chats", args("w1")), refusal);
  EXPECT_EQ(err("local_agent_get_chat", args("w1", Json{{"chatId", chat["id"]}})), refusal);
}

TEST_F(ChatCommandsHost, DeletingAChatWithARunningTurnIsRefused) {
  const Json chat = create("w1");
  const std::string chat_id = chat["id"];
  // The chat still has the default title, so beginning a turn gives it the first message as its
  // title.
  const std::string turn = begin("w1", chat_id, "还在回答");
  const Json running = ok("local_agent_get_chat", args("w1", Json{{"chatId", chat_id}}));
  EXPECT_EQ(running["activeTurnId"], turn);
  EXPECT_EQ(running["title"], "还在回答");
  // Beginning the turn raised the revision to 2. That revision matches, yet delete is refused
  // while a turn runs.
  EXPECT_EQ(err("local_agent_delete_chat", args("w1", Json{{"chatId", chat_id}, {"expectedRevision", 2}})),
            "请先停止当前回答，再删除对话");
  EXPECT_EQ(titles("w1"), std::vector<std::string>{"还在回答"});

  // Finishing raises the revision to 3, so 2 becomes stale.
  finish("w1", chat_id, turn);
  EXPECT_EQ(err("local_agent_delete_chat", args("w1", Json{{"chatId", chat_id}, {"expectedRevision", 2}})), kChanged);
  // A successful delete returns null.
  EXPECT_TRUE(ok("local_agent_delete_chat", args("w1", Json{{"chatId", chat_id}, {"expectedRevision", 3}})).is_null());
  EXPECT_EQ(ok("local_agent_list_chats", args("w1")), Json::array());
  EXPECT_EQ(err("local_agent_delete_chat", args("w1", Json{{"chatId", chat_id}, {"expectedRevision", 3}})), kMissing);
}

TEST_F(ChatCommandsHost, ClearingNeedsTheFullCount) {
  const Json a = create("w1");
  const Json b = create("w1");
  const Json elsewhere = create("w2");
  const Json one = Json{{a["id"].get<std::string>(), 1}};
  // The map has to name every chat of the workspace. With b left out, the clear is refused as
  // stale.
  EXPECT_EQ(err("local_agent_clear_chats", args("w1", Json{{"expectedRevisions", one}})), kChanged);
  const Json with_foreign = Json{{a["id"].get<std::string>(), 1}, {elsewhere["id"].get<std::string>(), 1}};
  // Adding a chat of w2 turns the refusal into kMissing, and nothing is removed.
  EXPECT_EQ(err("local_agent_clear_chats", args("w1", Json{{"expectedRevisions", with_foreign}})), kMissing);
  EXPECT_EQ(titles("w1").size(), 2u);
  // Revisions must be JSON integers; the string "1" is refused.
  EXPECT_EQ(err("local_agent_clear_chats",
                args("w1", Json{{"expectedRevisions", {{a["id"].get<std::string>(), "1"}}}})),
            "invalid args `expectedRevisions` for command `local_agent_clear_chats`: invalid type: string \"1\", "
            "expected i64");

  const Json all = Json{{a["id"].get<std::string>(), 1}, {b["id"].get<std::string>(), 1}};
  EXPECT_TRUE(ok("local_agent_clear_chats", args("w1", Json{{"expectedRevisions", all}})).is_null());
  EXPECT_EQ(ok("local_agent_list_chats", args("w1")), Json::array());
  // An empty map on a workspace with no chats matches the full count and succeeds.
  EXPECT_TRUE(ok("local_agent_clear_chats", args("w1", Json{{"expectedRevisions", Json::object()}})).is_null());
  // Clearing w1 left w2's chat in place.
  EXPECT_EQ(titles("w2").size(), 1u);
}

TEST_F(ChatCommandsHost, AChatOfAnotherWorkspaceIsNeverReturned) {
  const Json chat = create("w1", Json{{"title", "只在一号"}});
  const std::string id = chat["id"];
  EXPECT_EQ(ok("local_agent_list_chats", args("w2")), Json::array());
  EXPECT_EQ(err("local_agent_get_chat", args("w2", Json{{"chatId", id}})), kMissing);
  // Writes aimed at the wrong workspace are refused as stale, while get and delete report the chat
  // as missing.
  EXPECT_EQ(err("local_agent_rename_chat", args("w2", Json{{"chatId", id}, {"title", "偷改"}, {"expectedRevision", 1}})),
            kChanged);
  EXPECT_EQ(err("local_agent_set_chat_settings", args("w2", Json{{"chatId", id}, {"settings", Json::object()}})),
            kChanged);
  EXPECT_EQ(err("local_agent_delete_chat", args("w2", Json{{"chatId", id}, {"expectedRevision", 1}})), kMissing);
  EXPECT_EQ(err("local_agent_clear_chats", args("w2", Json{{"expectedRevisions", {{id, 1}}}})), kChanged);
  const Json unchanged = ok("local_agent_get_chat", args("w1", Json{{"chatId", id}}));
  EXPECT_EQ(unchanged["title"], "只在一号");
  // No call from w2 changed the chat.
  EXPECT_EQ(unchanged["revision"], 1);
}

TEST_F(ChatCommandsHost, EveryCommandPassesTheWorkspaceGate) {
  const Json chat = create("w1");
  // Each command with the fewest extra arguments it accepts, so any refusal comes from the gate.
  const std::pair<const char*, Json> calls[] = {
      {"local_agent_list_chats", Json::object()},
      {"local_agent_get_chat", Json{{"chatId", chat["id"]}}},
      {"local_agent_create_chat", Json::object()},
      {"local_agent_set_chat_settings", Json{{"chatId", chat["id"]}, {"settings", Json::object()}}},
      {"local_agent_rename_chat", Json{{"chatId", chat["id"]}, {"title", "x"}, {"expectedRevision", 1}}},
      {"local_agent_delete_chat", Json{{"chatId", chat["id"]}, {"expectedRevision", 1}}},
      {"local_agent_clear_chats", Json{{"expectedRevisions", Json::object()}}},
  };
  for (const auto& [command, more] : calls) {
    Json stranger = args("w1", more);
    // Set after `args`, which would otherwise write the signed-in accessId over it.
    stranger["accessId"] = new_uuid_text();
    EXPECT_EQ(err(command, stranger), "AUTH_REQUIRED: 请先登录Quarvel") << command;
    // A workspace id containing "/" is refused before the command runs.
    EXPECT_EQ(err(command, args("w/1", more)), "工作空间无效") << command;
  }
  // Still revision 1: the gate stopped the rename and delete in the loop before they could act.
  EXPECT_EQ(ok("local_agent_get_chat", args("w1", Json{{"chatId", chat["id"]}}))["revision"], 1);
}

}  // namespace
}  // namespace quarvel
