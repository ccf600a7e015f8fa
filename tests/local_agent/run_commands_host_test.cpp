// The run commands through the headless command host: steer, cancel and answer against
// stand-in turns registered in the host's own registry, with the turn rows in the real
// account database, and local_agent_send's hand-over.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/command_host_client.hpp"
#include "support/page_texts.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// Drives the run commands through a headless command host process, checking the ok or err of each
// answer line. A client signs in, registers, opens, takes and ends turns with host requests, and
// calls local_agent_steer, local_agent_cancel, local_agent_answer_review and local_agent_send.
// Turn rows are written into and read from the account's workspace.sqlite with SQLite, so steering
// shows both in the host's queue and in the stored rows. Each fixture gets a fresh profile
// directory through an environment variable, so fixed ids never collide between tests. SetUp signs
// in, and TearDown expects the host to exit with 0.
constexpr const char* kWorkspace = "w1";
constexpr const char* kChat = "8f14e45f-ceea-467a-9af8-e1b2a3c4d5e6";
constexpr const char* kTurn = "0b6a3c2e-1f4d-4e8a-9b7c-5d6e7f8a9b0c";

// A message id for the n-th steer.
std::string message_id(int n) {
  char text[40];
  // A fixed 24-character prefix plus n padded to 12 digits gives 36 characters; n = 7 ends in
  // 000000000007, and the 40-byte buffer leaves room for the terminator.
  std::snprintf(text, sizeof text, "5b7c1d2e-3f4a-4b5c-8d6e-%012d", n);
  return text;
}

class RunCommands : public ::testing::Test {
 protected:
  // The host arguments let a subclass start the host with other options.
  explicit RunCommands(std::vector<std::string> host_args = {}) : host_(std::move(host_args)) {}

  void SetUp() override {
    auto status = host_.answer(host_.host("sign_in", Json{{"userId", "u1"}}));
    ASSERT_TRUE(status && status->contains("ok")) << status.value_or(Json());
    // Every run key in these tests carries this access id; other ids are refused with the sign-in
    // text.
    access_ = (*status)["ok"]["accessId"].get<std::string>();
  }
  void TearDown() override { EXPECT_EQ(host_.close_and_wait(), 0); }

  // A chat and its running turn, written straight into the account database.
  void add_running_turn(const std::string& chat, const std::string& turn) {
    // OR IGNORE lets a second turn reuse a chat row already written, while the turn row must be
    // new and starts with status running.
    exec("INSERT OR IGNORE INTO local_agent_chats(id,workspace_id,title,auto_title,chat_kind,revision,created_at,"
         "updated_at) VALUES('" + chat + "','" + kWorkspace + "','',1,'chat',0,0,0)");
    exec("INSERT INTO local_agent_turns(id,workspace_id,chat_id,user_text,attachments,status,created_at) VALUES('" +
         turn + "','" + kWorkspace + "','" + chat + "','hi','[]','running',0)");
  }
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    // Waits up to 5000 ms when the host holds the database lock, rather than failing at once with
    // a busy error.
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::vector<std::string> steering_rows(const std::string& turn) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    // rowid order is insertion order, so rows come back in the order the steers were stored.
    const std::string sql = "SELECT text FROM local_agent_steering WHERE turn_id='" + turn + "' ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }
  // Asks the host for its profile directory on every call; only one account signs in per fixture,
  // so the first folder under accounts is its own, and with none the path is empty.
  std::filesystem::path database() {
    auto profile = host_.answer(host_.host("profile"));
    const std::filesystem::path accounts =
        std::filesystem::path((*profile)["ok"]["profileDir"].get<std::string>()) / "accounts";
    for (const auto& entry : std::filesystem::directory_iterator(accounts)) return entry.path() / "workspace.sqlite";
    return {};
  }

  // Defaults to the fixed chat and turn, with the turn id used as the request id.
  Json key(const std::string& chat = kChat, const std::string& turn = kTurn) const {
    return Json{{"accessId", access_}, {"workspaceId", kWorkspace}, {"chatId", chat}, {"requestId", turn}};
  }
  static Json with(Json base, const Json& more) {
    // update overwrites keys already in base, so with() can replace one field of a key.
    base.update(more);
    return base;
  }

  // The answer line of a command or host request.
  Json run(const std::string& cmd, const Json& args) { return host_.run(cmd, args).value_or(Json{{"none", true}}); }
  Json ask(const std::string& op, const Json& fields) {
    // A request with no answer becomes {"none": true}, which failed_with and succeeded_with both
    // reject, naming the line.
    return host_.answer(host_.host(op, fields)).value_or(Json{{"none", true}});
  }
  Json steer(int n, const std::string& text, const Json& run_key) {
    // The message id is derived from n, so repeating n repeats the id.
    return run("local_agent_steer", with(run_key, Json{{"messageId", message_id(n)}, {"text", text}}));
  }

  // The turns of each test use the same chat, turn and message ids: each host gets a profile
  // folder, and so an account database, of its own.
  test::ScopedEnv profile_{"QUARVEL_PROFILE_DIR", test::make_temp_dir("profile").string()};
  // Declared after profile_, so the profile variable is set before the host process starts.
  test::CommandHostClient host_;
  std::string access_;
};

// An answer line that failed with this text, or succeeded with this value.
::testing::AssertionResult failed_with(const Json& line, const Json& text) {
  if (!line.contains("err")) return ::testing::AssertionFailure() << "not a failure: " << line;
  if (line["err"] != text) return ::testing::AssertionFailure() << "failed with " << line["err"] << ", not " << text;
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult succeeded_with(const Json& line, const Json& value) {
  if (!line.contains("ok")) return ::testing::AssertionFailure() << "not a success: " << line;
  if (line["ok"] != value) return ::testing::AssertionFailure() << "answered " << line["ok"] << ", not " << value;
  return ::testing::AssertionSuccess();
}

TEST_F(RunCommands, SteerBeforeTheRunStartsDuringItAndAfterItEnds) {
  add_running_turn(kChat, kTurn);
  // No run is registered yet, so the steer gets the ended text even though the turn row is
  // running.
  EXPECT_TRUE(failed_with(steer(1, "先看第二章", key()), "本轮已结束，请重新发送"));

  EXPECT_TRUE(succeeded_with(ask("run_register", key()), nullptr));
  // Registered but with steering not yet opened.
  EXPECT_TRUE(failed_with(steer(1, "先看第二章", key()), "本轮尚未开始或正在结束，请稍后再发送"));

  EXPECT_TRUE(succeeded_with(ask("run_open_steering", Json{{"requestId", kTurn}}), nullptr));
  // Leading spaces, an ideographic space and a trailing newline are trimmed before the text is
  // queued and stored.
  EXPECT_TRUE(succeeded_with(steer(1, " \u3000先看第二章\n", key()), nullptr));
  EXPECT_TRUE(succeeded_with(ask("run_take_steering", Json{{"requestId", kTurn}}), Json::array({"先看第二章"})));
  EXPECT_EQ(steering_rows(kTurn), std::vector<std::string>{"先看第二章"}) << "stored trimmed";

  // The same message again is harmless and not queued twice; its id for another text is not.
  EXPECT_TRUE(succeeded_with(steer(1, "先看第二章", key()), nullptr));
  // The same message id with a different text is refused.
  EXPECT_TRUE(failed_with(steer(1, "先看第三章", key()), "补充消息编号已被使用"));
  EXPECT_TRUE(succeeded_with(ask("run_take_steering", Json{{"requestId", kTurn}}), Json::array()));
  EXPECT_EQ(steering_rows(kTurn).size(), 1u);

  // The id must be lowercase.
  EXPECT_TRUE(failed_with(run("local_agent_steer", with(key(), Json{{"messageId", "5B7C1D2E-3F4A-4B5C-8D6E-000000000002"},
                                                       {"text", "x"}})),
             "本机对话标识无效"));
  // The id must have its hyphens.
  EXPECT_TRUE(failed_with(run("local_agent_steer", with(key(), Json{{"messageId", "5b7c1d2e3f4a4b5c8d6e000000000002"},
                                                       {"text", "x"}})),
             "本机对话标识无效"));
  // Only whitespace is empty after trimming, and so refused with the size text.
  EXPECT_TRUE(failed_with(steer(2, " \t\u3000 ", key()), "请输入补充要求，单次最多 64 KiB"));
  EXPECT_TRUE(failed_with(steer(2, "x", with(key(), Json{{"accessId", "someone else"}})), test::texts::kSignInRequired));

  // The final answer closes the queue.
  EXPECT_TRUE(succeeded_with(ask("run_take_steering", Json{{"requestId", kTurn}, {"close", true}}), Json::array()));
  EXPECT_TRUE(failed_with(steer(2, "还有一点", key()), "本轮尚未开始或正在结束，请稍后再发送"));

  // run_end unregisters the run, so steers now get the ended text.
  EXPECT_TRUE(succeeded_with(ask("run_end", Json{{"requestId", kTurn}}), nullptr));
  EXPECT_TRUE(failed_with(steer(2, "还有一点", key()), "本轮已结束，请重新发送"));
  EXPECT_EQ(steering_rows(kTurn), std::vector<std::string>{"先看第二章"});
}

TEST_F(RunCommands, SteeringStopsWhenTheTurnNoLongerRunsInTheDatabase) {
  add_running_turn(kChat, kTurn);
  EXPECT_TRUE(succeeded_with(ask("run_register", key()), nullptr));
  EXPECT_TRUE(succeeded_with(ask("run_open_steering", Json{{"requestId", kTurn}}), nullptr));
  // With the turn no longer running in the database, steers are refused and nothing more is
  // queued.
  exec(std::string("UPDATE local_agent_turns SET status='completed' WHERE id='") + kTurn + "'");
  EXPECT_TRUE(failed_with(steer(1, "x", key()), "本轮已结束或补充要求已达到上限"));
  EXPECT_TRUE(succeeded_with(ask("run_take_steering", Json{{"requestId", kTurn}}), Json::array()));
}

TEST_F(RunCommands, SteeringLimitsAt64KiBAnd64Messages) {
  add_running_turn(kChat, kTurn);
  EXPECT_TRUE(succeeded_with(ask("run_register", key()), nullptr));
  EXPECT_TRUE(succeeded_with(ask("run_open_steering", Json{{"requestId", kTurn}}), nullptr));
  // 65,537 bytes is one over the 64 KiB (65,536) allowed for a single steer.
  EXPECT_TRUE(failed_with(steer(1, std::string(65'537, 'a'), key()), "请输入补充要求，单次最多 64 KiB"));
  // The four spaces are trimmed, leaving exactly 65,536 bytes.
  EXPECT_TRUE(succeeded_with(steer(1, "  " + std::string(65'536, 'a') + "  ", key()), nullptr)) << "65,536 bytes after trimming";
  // One more byte would bring the turn to 65,537 bytes, so the per-turn total is capped at 64 KiB
  // as well.
  EXPECT_TRUE(failed_with(steer(2, "b", key()), "本轮已结束或补充要求已达到上限")) << "65,537 bytes for the turn";
  ASSERT_EQ(steering_rows(kTurn).size(), 1u);

  const std::string other_chat = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  const std::string other_turn = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  add_running_turn(other_chat, other_turn);
  const Json other = key(other_chat, other_turn);
  EXPECT_TRUE(succeeded_with(ask("run_register", other), nullptr));
  EXPECT_TRUE(succeeded_with(ask("run_open_steering", Json{{"requestId", other_turn}}), nullptr));
  std::vector<std::string> sent;
  // 64 steers, each with its own message id, are all queued.
  for (int n = 1; n <= 64; ++n) {
    sent.push_back("第" + std::to_string(n) + "条");
    EXPECT_TRUE(succeeded_with(steer(n, sent.back(), other), nullptr));
  }
  // The 65th is refused.
  EXPECT_TRUE(failed_with(steer(65, "第65条", other), "本轮已结束或补充要求已达到上限"));
  EXPECT_TRUE(succeeded_with(ask("run_take_steering", Json{{"requestId", other_turn}}), Json(sent))) << "the 65th is not queued";
  EXPECT_EQ(steering_rows(other_turn).size(), 64u);
}

TEST_F(RunCommands, CancelOfAnUnknownAndOfARunningRequest) {
  const Json unknown = key(kChat, "7d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a");
  // Cancelling a request that has no run succeeds and is remembered for the turn that registers
  // later.
  EXPECT_TRUE(succeeded_with(run("local_agent_cancel", unknown), nullptr));
  EXPECT_TRUE(failed_with(ask("run_register", unknown), "已停止本轮对话")) << "remembered for the run that comes later";
  EXPECT_TRUE(failed_with(ask("run_register", unknown), "已停止本轮对话")) << "and not consumed";

  EXPECT_TRUE(succeeded_with(ask("run_register", key()), nullptr));
  EXPECT_TRUE(succeeded_with(ask("run_check", Json{{"requestId", kTurn}}), nullptr));
  EXPECT_TRUE(succeeded_with(run("local_agent_cancel", key()), nullptr));
  // After the cancel, the run's check gives the stopped text, and steering gets the ended text.
  EXPECT_TRUE(failed_with(ask("run_check", Json{{"requestId", kTurn}}), "已停止本轮对话"));
  EXPECT_TRUE(succeeded_with(run("local_agent_cancel", key()), nullptr)) << "again: harmless";
  EXPECT_TRUE(failed_with(steer(1, "x", key()), "本轮已结束，请重新发送"));

  // An empty workspace id is accepted by cancel.
  EXPECT_TRUE(succeeded_with(run("local_agent_cancel", with(key(), Json{{"workspaceId", ""}})), nullptr));
  // 128 characters is the longest chat id accepted; 129 for the chat or request id is refused.
  EXPECT_TRUE(succeeded_with(run("local_agent_cancel", with(key(), Json{{"chatId", std::string(128, 'c')}})), nullptr));
  EXPECT_TRUE(failed_with(run("local_agent_cancel", with(key(), Json{{"chatId", std::string(129, 'c')}})), "任务编号无效"));
  EXPECT_TRUE(failed_with(run("local_agent_cancel", with(key(), Json{{"requestId", std::string(129, 'r')}})), "任务编号无效"));
  EXPECT_TRUE(failed_with(run("local_agent_cancel", with(key(), Json{{"accessId", "someone else"}})), test::texts::kSignInRequired));
}

TEST_F(RunCommands, AReviewIsAnsweredOnceAndOnlyWhileItsRunWaits) {
  EXPECT_TRUE(succeeded_with(ask("run_register", key()), nullptr));
  // The review request's answer waits until the review is answered; the host first sends the
  // review card on this request's channel with an id it generates.
  const int review = host_.host("run_review", Json{{"requestId", kTurn}, {"tool", "exec_command"},
                                                   {"details", {{"command", "ls"}, {"cwd", "笔记"}}}});
  ASSERT_TRUE(host_.wait_for_channel_messages(review, 1));
  const std::string id = host_.channel_messages(review)[0]["message"]["id"].get<std::string>();
  EXPECT_EQ(host_.channel_texts(review),
            std::vector<std::string>{R"({"type":"review","id":")" + id +
                                     R"(","title":"运行本机命令","message":"命令将在这台电脑上以当前用户的权限运行。",)"
                                     R"("destructive":false,"questions":null,"command":{"command":"ls","cwd":"笔记"}})"});

  const Json answer_args = with(key(), Json{{"reviewId", id}, {"approved", true}, {"answers", {{"q", "是"}}}});
  // A wrong review id is refused without consuming the pending review.
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", with(answer_args, Json{{"reviewId", "another review"}})),
             "这次操作确认已失效"));
  EXPECT_TRUE(succeeded_with(run("local_agent_answer_review", answer_args), nullptr)) << "the wrong id left the review waiting";
  // The waiting review request answers with exactly the approval and answers that were sent.
  EXPECT_TRUE(succeeded_with(host_.answer(review).value_or(Json()), (Json{{"approved", true}, {"answers", {{"q", "是"}}}})));
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", answer_args), "这次操作确认已失效")) << "answered twice";

  // Without answers the turn gets null.
  const int question = host_.host("run_review", Json{{"requestId", kTurn}, {"tool", "ask_user_question"},
                                                     {"details", {{"questions", Json::array({"哪一章？"})}}}});
  ASSERT_TRUE(host_.wait_for_channel_messages(question, 1));
  const std::string second = host_.channel_messages(question)[0]["message"]["id"].get<std::string>();
  EXPECT_EQ(host_.channel_texts(question)[0], R"({"type":"review","id":")" + second +
                                                  R"(","title":"回答问题","message":"","destructive":false,)"
                                                  R"("questions":["哪一章？"],"command":null})");
  // No answers field means the turn receives null answers.
  EXPECT_TRUE(succeeded_with(run("local_agent_answer_review", with(key(), Json{{"reviewId", second}, {"approved", false}})), nullptr));
  EXPECT_TRUE(succeeded_with(host_.answer(question).value_or(Json()), (Json{{"approved", false}, {"answers", nullptr}})));

  // After the run has ended.
  const int last = host_.host("run_review", Json{{"requestId", kTurn}, {"tool", "delete_skill"}});
  ASSERT_TRUE(host_.wait_for_channel_messages(last, 1));
  const std::string third = host_.channel_messages(last)[0]["message"]["id"].get<std::string>();
  // Cancelling ends the waiting review request with the stopped text.
  EXPECT_TRUE(succeeded_with(run("local_agent_cancel", key()), nullptr));
  EXPECT_TRUE(failed_with(host_.answer(last).value_or(Json()), "已停止本轮对话"));
  EXPECT_TRUE(succeeded_with(ask("run_end", Json{{"requestId", kTurn}}), nullptr));
  // Once the run has ended, its review can no longer be answered.
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", with(key(), Json{{"reviewId", third}, {"approved", true}})),
             "这次操作确认已失效"));
}

TEST_F(RunCommands, AnOversizedAnswerIsRefusedBeforeTheSessionGate) {
  // {"a":"..."} of 12,288 and of 12,289 bytes as compact JSON.
  const Json fits{{"a", std::string(12'288 - 8, 'x')}};
  const Json over{{"a", std::string(12'289 - 8, 'x')}};
  const Json stranger = with(key(), Json{{"accessId", "nobody"}, {"reviewId", "r"}, {"approved", true}});
  // The size check comes first: even an account that is not signed in gets the too-long text.
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", with(stranger, Json{{"answers", over}})), "回答过长"));
  // At the limit the answer passes the size check and is then stopped by the sign-in check.
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", with(stranger, Json{{"answers", fits}})), test::texts::kSignInRequired));
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", with(key(), Json{{"reviewId", "r"}, {"approved", true},
                                                               {"answers", over}})),
             "回答过长"));
  // For the signed-in account, an answer that fits reaches the review lookup, and the unknown
  // review id is refused.
  EXPECT_TRUE(failed_with(run("local_agent_answer_review", with(key(), Json{{"reviewId", "r"}, {"approved", true},
                                                               {"answers", fits}})),
             "这次操作确认已失效"));
}

Json send_args(const std::string& access, const Json& extensions = nullptr) {
  // Every field local_agent_send is given; extensions defaults to null.
  return Json{{"accessId", access},  {"workspaceId", kWorkspace}, {"chatId", kChat},
              {"requestId", kTurn},  {"text", "你好"},             {"attachmentIds", Json::array()},
              {"channel", 12},       {"settings", Json::object()}, {"extensions", extensions}};
}

TEST_F(RunCommands, SendHandsItsTurnOverToTheTurnRunner) {
  Json upper_case_id = send_args(access_, Json{{"skillName", "a"}});
  // An uppercase request id is refused before the turn starts, so nothing is sent on its channel.
  upper_case_id["requestId"] = "0B6A3C2E-1F4D-4E8A-9B7C-5D6E7F8A9B0C";
  const int send = host_.call("local_agent_send", upper_case_id);
  EXPECT_TRUE(failed_with(host_.answer(send).value_or(Json()), "消息编号无效"));
  EXPECT_TRUE(host_.channel_messages(send).empty());

  // An unknown extensions key is refused with a text that names both the field and the command.
  const Json refused = run("local_agent_send", send_args(access_, Json{{"other", 1}}));
  ASSERT_TRUE(refused.contains("err")) << refused;
  const std::string text = refused["err"].get<std::string>();
  EXPECT_NE(text.find("`extensions`"), std::string::npos) << text;
  EXPECT_NE(text.find("`local_agent_send`"), std::string::npos) << text;
}

class RunCommandsWithoutResources : public RunCommands {
 protected:
  // An empty resource directory leaves the host without a harness to start.
  RunCommandsWithoutResources() : RunCommands({"--resource-dir", ""}) {}
};

TEST_F(RunCommandsWithoutResources, SendWithoutAHarnessStartsNoTurn) {
  const int send = host_.call("local_agent_send", send_args(access_));
  // The send fails with the harness-not-found text and sends nothing on its channel.
  EXPECT_TRUE(failed_with(host_.answer(send).value_or(Json()), "无法找到本机智能体"));
  EXPECT_TRUE(host_.channel_messages(send).empty());
}

}  // namespace
}  // namespace quarvel
