// Scheduled prompts through the command host, as the application runs them: the tools'
// calls (as the executor makes them once a card is approved), the runner on the host's
// manual clock, the stand-in gateway and account service, the window event, and the account
// database the page reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local_agent/turn/turn_host_fixture.hpp"
#include "support/eventually.hpp"

namespace quarvel::test {
namespace {

using fake::GatewayReply;

// The host's manual clock starts at 2025-01-01 00:00:00 UTC.
constexpr std::int64_t kStart = 1'735'689'600'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr const char* kEvent = "local-agent-scheduled";
constexpr const char* kGatewayAnswer = "好的，这是模拟网关的回答。";

// "2025-01-01T01:00:00Z" for kStart + 1 h, as a model would write the time.
std::string rfc3339(std::int64_t unix_ms) {
  const std::time_t seconds = unix_ms / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

class ScheduleHost : public TurnHost {
 protected:
  ScheduleHost() : TurnHost({"--manual-clock"}) {}

  // The executor's road after approval: the tool, then the workspace's runner.
  Json tool(const std::string& name, const Json& arguments, const std::string& chat = {}) {
    const int id = host_->host("schedule_tool", Json{{"accessId", access_},
                                                      {"workspaceId", workspace_},
                                                      {"chatId", chat.empty() ? chat_ : chat},
                                                      {"tool", name},
                                                      {"arguments", arguments}});
    return host_->answer(id).value_or(Json{{"err", "no answer in time"}});
  }
  // A new schedule's JSON.
  Json create(const std::string& prompt, std::int64_t at, const std::string& repeat, const std::string& chat = {}) {
    Json answer = tool("schedule_create", Json{{"prompt", prompt}, {"at", rfc3339(at)}, {"repeat", repeat}}, chat);
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", Json());
  }
  void set_wall(std::int64_t unix_ms) {
    auto answer = host_->answer(host_->host("set_wall_clock", Json{{"unixMs", unix_ms}}));
    ASSERT_TRUE(answer && answer->contains("ok")) << answer.value_or(Json());
  }
  // Moves the wall and the monotonic clock together, as time passing does.
  void advance(int seconds) {
    auto answer = host_->answer(host_->host("advance_clock", Json{{"seconds", seconds}}));
    ASSERT_TRUE(answer && answer->contains("ok")) << answer.value_or(Json());
  }
  // The user's own turn in chat_ holds at the gateway after its first piece (its send's line
  // id in `send_call`); a schedule of chat_ and one of another chat are due at kStart + 1 h;
  // the wall clock is set to `now`. The other chat's runs; chat_'s waits for its turn.
  void other_chat_runs_while_busy(std::int64_t now, int& send_call) {
    GatewayReply held;
    held.body = fake::text_answer({"第一段", "第二段"});
    held.hold_after_bytes = held.body.find("第二段");
    gateway_->script(held);
    send_call = send("我的问题", new_uuid_text());
    ASSERT_TRUE(eventually([&] { return gateway_->holding() == 1; }, std::chrono::seconds(20)));

    ASSERT_TRUE(list().contains("ok"));
    const std::string other = new_chat();
    create("等一等", kStart + kHour, "once");
    create("先跑", kStart + kHour, "once", other);
    set_wall(now);
    ASSERT_TRUE(events_reach(1));
    EXPECT_EQ(host_->events().back()["payload"]["chatId"], other);
    EXPECT_TRUE(scheduled_turns().empty());
  }
  // Until the workspace's runner waits on the clock (for a due time, or pausing).
  bool runner_waits() {
    return eventually([&] {
      auto answer = host_->answer(host_->host("clock_waiters"));
      return answer && answer->value("ok", Json()) == 1;
    });
  }
  Json list() {
    return host_->run("local_agent_list_chats", Json{{"accessId", access_}, {"workspaceId", workspace_}})
        .value_or(Json{{"err", "no answer in time"}});
  }
  bool runner(const std::string& access = {}) {
    auto answer = host_->answer(
        host_->host("schedule_runner", Json{{"accessId", access.empty() ? access_ : access}, {"workspaceId", workspace_}}));
    return answer && answer->value("ok", false);
  }
  bool runner_ends(const std::string& access = {}) {
    return eventually([&] { return !runner(access); });
  }
  std::size_t event_count() {
    std::size_t count = 0;
    for (const Json& event : host_->events()) count += event["event"] == kEvent ? 1 : 0;
    return count;
  }
  bool events_reach(std::size_t count) { return host_->wait_for_events(kEvent, count, std::chrono::seconds(20)); }

  // "status|error|assistant_text" of the chat's scheduled turns, oldest first.
  std::vector<std::string> scheduled_turns(const std::string& chat = {}) {
    return sql_rows(database(), "SELECT status, coalesce(error,'NULL'), assistant_text FROM local_agent_turns WHERE "
                                "chat_id='" + (chat.empty() ? chat_ : chat) + "' AND user_text LIKE '定时任务 · %' "
                                "ORDER BY created_at, rowid");
  }
  bool scheduled_turns_end(std::size_t count, const std::string& chat = {}) {
    return eventually(
        [&] {
          auto turns = scheduled_turns(chat);
          if (turns.size() < count) return false;
          for (const auto& turn : turns) {
            if (turn.starts_with("running|")) return false;
          }
          return true;
        },
        std::chrono::seconds(20));
  }
  // "next_at|state|revision" of a schedule.
  std::string schedule_row(const Json& schedule) {
    auto found = sql_rows(database(), "SELECT next_at, state, revision FROM local_agent_schedules WHERE id='" +
                                          schedule["id"].get<std::string>() + "'");
    return found.empty() ? std::string() : found.front();
  }
  // A new host on the same profile, as after a restart, signed in again.
  void restart(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--resource-dir", resources_.string(), "--manual-clock"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<CommandHostClient>(args);
  }
  void sign_in_again() {
    auto status = host_->answer(host_->host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=turn-session"}}));
    ASSERT_TRUE(status && status->contains("ok")) << status.value_or(Json());
    access_ = (*status)["ok"]["accessId"].get<std::string>();
  }
};

TEST_F(ScheduleHost, AOnceScheduleRunsAtItsTimeStoresItsAnswerAndTellsThePage) {
  ASSERT_TRUE(list().contains("ok"));
  const Json schedule = create("复习本周单词", kStart + kHour, "once");
  EXPECT_TRUE(runner());
  set_wall(kStart + kHour);

  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(host_->events().back(),
            Json({{"event", kEvent}, {"payload", {{"chatId", chat_}, {"workspaceId", workspace_}}}}));
  EXPECT_EQ(scheduled_turns(), std::vector<std::string>{std::string("completed|NULL|") + kGatewayAnswer});
  EXPECT_EQ(sql_rows(database(), "SELECT user_text, attachments FROM local_agent_turns WHERE chat_id='" + chat_ + "'"),
            std::vector<std::string>{"定时任务 · 复习本周单词|[]"});
  EXPECT_EQ(schedule_row(schedule), std::to_string(kStart + kHour) + "|completed|2");
  // No tools, no history: the system text and the prompt, with the run's fixed settings.
  const auto seen = gateway_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"你是Quarvel学习助手。现在执行的是用户确认过的一个定时文字任务，直接给出他可以阅读的内容。这次运行没有文件、终端和外部操作的工具。","role":"system"},{"content":"复习本周单词","role":"user"}],"model":"quarvel-mordane","reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(seen[0].account_id, "u1");
  EXPECT_EQ(sql_rows(database(), "SELECT request_id FROM local_agent_model_calls"),
            std::vector<std::string>{seen[0].idempotency_key});
  // Nothing active is left: the runner ends by itself.
  EXPECT_TRUE(runner_ends());
}

// The user's turn carries the workspace's memory and its tools; the scheduled turn in the
// same chat carries neither, nor the chat's history.
TEST_F(ScheduleHost, AScheduledRunGetsNoMemoryToolsNorTheMemoryIndexAUserTurnGets) {
  ASSERT_TRUE(list().contains("ok"));
  auto saved = host_->run("local_agent_memory_save", Json{{"accessId", access_},
                                                          {"workspaceId", workspace_},
                                                          {"name", "python-goal"},
                                                          {"kind", "learning"},
                                                          {"description", "学 Python"},
                                                          {"content", "每天一小时"}});
  ASSERT_TRUE(saved && saved->contains("ok")) << saved.value_or(Json());
  const int user_turn = send("你好", new_uuid_text());
  ASSERT_EQ(answer(user_turn), Json({{"id", user_turn}, {"ok", nullptr}}));
  create("复习本周单词", kStart + kHour, "once");
  set_wall(kStart + kHour);
  ASSERT_TRUE(events_reach(1));

  const auto seen = gateway_->requests();
  ASSERT_EQ(seen.size(), 2u);
  const Json user_body = Json::parse(seen[0].body);
  EXPECT_NE(user_body["messages"][0]["content"].get<std::string>().find("- python-goal：学 Python\n"),
            std::string::npos);
  std::vector<std::string> offered;
  for (const Json& tool : user_body["tools"]) offered.push_back(tool["function"]["name"].get<std::string>());
  for (const char* name : {"memory_read", "memory_write", "memory_delete"}) {
    EXPECT_NE(std::ranges::find(offered, name), offered.end()) << name;
  }
  EXPECT_EQ(seen[1].body,
            R"({"messages":[{"content":"你是Quarvel学习助手。现在执行的是用户确认过的一个定时文字任务，直接给出他可以阅读的内容。这次运行没有文件、终端和外部操作的工具。","role":"system"},{"content":"复习本周单词","role":"user"}],"model":"quarvel-mordane","reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(ScheduleHost, ThreeMissedDaysRunOnceAndNoTimeRunsTwiceWhateverTheClockDoes) {
  ASSERT_TRUE(list().contains("ok"));
  const Json daily = create("每日一句", kStart + kHour, "daily");
  set_wall(kStart + kHour + 3 * kDay + 2 * kHour);
  ASSERT_TRUE(events_reach(1));
  ASSERT_TRUE(scheduled_turns_end(1));
  EXPECT_EQ(schedule_row(daily), std::to_string(kStart + kHour + 4 * kDay) + "|active|2");

  // Back an hour (as NTP might), then on to the next day's time: one run for it.
  set_wall(kStart + kHour + 3 * kDay + kHour);
  set_wall(kStart + kHour + 4 * kDay);
  ASSERT_TRUE(events_reach(2));
  ASSERT_TRUE(scheduled_turns_end(2));
  EXPECT_EQ(schedule_row(daily), std::to_string(kStart + kHour + 5 * kDay) + "|active|3");

  // Far back and forward over times already used: only a later schedule of another chat runs.
  const std::string other = new_chat();
  create("哨兵", kStart + kHour + 4 * kDay + 30 * 60'000, "once", other);
  set_wall(kStart);
  set_wall(kStart + kHour + 4 * kDay + 30 * 60'000);
  ASSERT_TRUE(events_reach(3));
  ASSERT_TRUE(scheduled_turns_end(1, other));
  EXPECT_EQ(scheduled_turns().size(), 2u);
  EXPECT_EQ(host_->events().back()["payload"]["chatId"], other);
}

TEST_F(ScheduleHost, TwoSchedulesDueTogetherRunOneAfterTheOtherSmallerIdFirst) {
  ASSERT_TRUE(list().contains("ok"));
  const Json first = create("甲", kStart + kHour, "once");
  const Json second = create("乙", kStart + kHour, "once");
  set_wall(kStart + kHour);
  ASSERT_TRUE(events_reach(2));
  const auto seen = gateway_->requests();
  ASSERT_EQ(seen.size(), 2u);
  const bool first_smaller = first["id"].get<std::string>() < second["id"].get<std::string>();
  EXPECT_EQ(Json::parse(seen[0].body)["messages"][1]["content"], first_smaller ? "甲" : "乙");
  EXPECT_EQ(Json::parse(seen[1].body)["messages"][1]["content"], first_smaller ? "乙" : "甲");
}

TEST_F(ScheduleHost, AnEarlierScheduleWakesTheRunnerAndPausingTheLastEndsIt) {
  ASSERT_TRUE(list().contains("ok"));
  const Json later = create("晚", kStart + 2 * kHour, "daily");
  create("早", kStart + kHour, "once");
  set_wall(kStart + kHour);
  ASSERT_TRUE(events_reach(1));
  ASSERT_TRUE(scheduled_turns_end(1));
  EXPECT_EQ(Json::parse(gateway_->requests().at(0).body)["messages"][1]["content"], "早");

  EXPECT_TRUE(runner());
  ASSERT_TRUE(tool("schedule_edit", Json{{"id", later["id"]}, {"revision", 1}, {"action", "pause"}}).contains("ok"));
  EXPECT_TRUE(runner_ends());
  // Listing again starts nothing while nothing is active.
  ASSERT_TRUE(list().contains("ok"));
  EXPECT_FALSE(runner());
}

TEST_F(ScheduleHost, ABusyChatWaitsWhileAnotherChatsScheduleRuns) {
  int send_call = -1;
  ASSERT_NO_FATAL_FAILURE(other_chat_runs_while_busy(kStart + kHour, send_call));

  gateway_->release_holds();
  EXPECT_EQ(answer(send_call), Json({{"id", send_call}, {"ok", nullptr}}));
  // The runner looks again after each pause of 5 s, counted from when the pause began: time
  // moves on in such steps until it has.
  bool ran = false;
  for (int step = 1; step <= 20 && !ran; ++step) {
    advance(5);
    ran = host_->wait_for_events(kEvent, 2, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(ran);
  EXPECT_EQ(host_->events().back()["payload"]["chatId"], chat_);
  ASSERT_TRUE(scheduled_turns_end(1));
}

// The pause after nothing could be taken lasts 5 s of elapsed time: the system time set back
// by most of a day during it does not lengthen it, and the due times stay on the wall clock.
TEST_F(ScheduleHost, TheClockSetBackDuringThePauseDoesNotLengthenIt) {
  int send_call = -1;
  ASSERT_NO_FATAL_FAILURE(other_chat_runs_while_busy(kStart + kDay, send_call));
  // Its chat busy, the first schedule cannot be taken: the runner's next wait is the pause.
  ASSERT_TRUE(runner_waits());

  set_wall(kStart + kHour + 60'000);  // back, still after the first schedule's time
  gateway_->release_holds();
  EXPECT_EQ(answer(send_call), Json({{"id", send_call}, {"ok", nullptr}}));
  advance(5);
  ASSERT_TRUE(events_reach(2));
  EXPECT_EQ(host_->events().back()["payload"]["chatId"], chat_);
  ASSERT_TRUE(scheduled_turns_end(1));
  EXPECT_EQ(sql_rows(database(), "SELECT created_at FROM local_agent_turns WHERE user_text='定时任务 · 等一等'"),
            std::vector<std::string>{std::to_string(kStart + kHour + 65'000)});
}

TEST_F(ScheduleHost, ARunHeldAtTheGatewayKeepsItsChatBusyAndAKillLeavesItInterrupted) {
  ASSERT_TRUE(list().contains("ok"));
  const Json daily = create("背课文", kStart + kHour, "daily");
  GatewayReply held;
  held.body = fake::text_answer({"开头", "结尾"});
  held.hold_after_bytes = held.body.find("结尾");
  gateway_->script(held);
  set_wall(kStart + kHour);
  ASSERT_TRUE(eventually([&] { return gateway_->holding() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(scheduled_turns(), std::vector<std::string>{"running|NULL|"});
  // The schedule moved on before the model was asked.
  EXPECT_EQ(schedule_row(daily), std::to_string(kStart + kHour + kDay) + "|active|2");

  // The page cannot send to the chat meanwhile.
  const int send_call = send("插一句", new_uuid_text());
  EXPECT_EQ(answer(send_call), Json({{"id", send_call}, {"err", "请等当前回答结束后再发送"}}));

  ::kill(host_->pid(), SIGKILL);
  host_->close_and_wait();
  restart();
  set_wall(kStart + kHour + 10 * 60'000);
  sign_in_again();
  ASSERT_TRUE(list().contains("ok"));
  EXPECT_EQ(scheduled_turns(),
            std::vector<std::string>{"interrupted|上次回答已中断。模型请求的费用以账户账单为准，应用不会自动重试。|"});
  // The due time was used: nothing runs again until the next day.
  EXPECT_EQ(gateway_->requests().size(), 1u);
  EXPECT_EQ(schedule_row(daily), std::to_string(kStart + kHour + kDay) + "|active|2");
  EXPECT_TRUE(runner());
}

TEST_F(ScheduleHost, AfterThreeDaysClosedEachScheduleRunsOnceAfterTheFirstListing) {
  const Json daily = create("每日", kStart + kHour, "daily");
  const Json once = create("一次", kStart + 2 * kHour, "once");
  host_->close_and_wait();

  restart();
  set_wall(kStart + 3 * kDay + 5 * kHour);
  sign_in_again();
  ASSERT_TRUE(list().contains("ok"));
  ASSERT_TRUE(events_reach(2));
  ASSERT_TRUE(scheduled_turns_end(2));
  EXPECT_EQ(scheduled_turns().size(), 2u);
  EXPECT_EQ(schedule_row(daily), std::to_string(kStart + kHour + 4 * kDay) + "|active|2");
  EXPECT_EQ(schedule_row(once), std::to_string(kStart + 2 * kHour) + "|completed|2");
}

TEST_F(ScheduleHost, TheOldAndTheNewSignInsRunnersNeverShareADueTime) {
  ASSERT_TRUE(list().contains("ok"));
  const std::string old_access = access_;
  const Json daily = create("每日", kStart + kHour, "daily");
  ASSERT_TRUE(host_->run("auth_logout", Json::object()).value_or(Json()).contains("ok"));
  account_service_.add_session("turn-session", "u1");
  sign_in_again();
  ASSERT_NE(access_, old_access);
  // The old sign-in's runner may still wait for the due time (it ends at its next check).
  ASSERT_TRUE(list().contains("ok"));
  EXPECT_TRUE(runner());

  for (int day = 0; day < 3; ++day) {
    set_wall(kStart + kHour + day * kDay);
    ASSERT_TRUE(events_reach(static_cast<std::size_t>(day + 1)));
    ASSERT_TRUE(scheduled_turns_end(static_cast<std::size_t>(day + 1)));
  }
  EXPECT_EQ(scheduled_turns().size(), 3u);
  EXPECT_EQ(gateway_->requests().size(), 3u);
  EXPECT_EQ(event_count(), 3u);
  EXPECT_TRUE(runner_ends(old_access));
  EXPECT_TRUE(runner());
}

TEST_F(ScheduleHost, AnUnreachableServiceEndsTheRunnerAndTheNextListingRunsTheSchedule) {
  ASSERT_TRUE(list().contains("ok"));
  const Json once = create("稍后", kStart + kHour, "once");
  // Past the membership cache, so the runner's check asks the service.
  ASSERT_TRUE(host_->answer(host_->host("advance_clock", Json{{"seconds", 31}})).value_or(Json()).contains("ok"));
  account_service_.reply_once("GET", "/workspaces/w1", fake::json_reply(503, Json{{"success", false}, {"message", "维护中"}}));
  set_wall(kStart + kHour);
  EXPECT_TRUE(runner_ends());
  EXPECT_TRUE(scheduled_turns().empty());
  EXPECT_EQ(schedule_row(once), std::to_string(kStart + kHour) + "|active|1");

  ASSERT_TRUE(list().contains("ok"));
  ASSERT_TRUE(events_reach(1));
  ASSERT_TRUE(scheduled_turns_end(1));
  EXPECT_EQ(scheduled_turns(), std::vector<std::string>{std::string("completed|NULL|") + kGatewayAnswer});
}

TEST_F(ScheduleHost, EveryEndTellsThePageOnceItListedChats) {
  // Before any listing the page is not told, whatever the run's end.
  GatewayReply refused;
  refused.status = 400;
  refused.content_type = "application/json";
  refused.body = R"({"message":"bad"})";
  gateway_->script(refused);
  create("第一", kStart + kHour, "once");
  set_wall(kStart + kHour);
  ASSERT_TRUE(scheduled_turns_end(1));

  ASSERT_TRUE(list().contains("ok"));
  GatewayReply broken;
  broken.status = 500;
  gateway_->script(broken);
  create("第二", kStart + 2 * kHour, "once");
  set_wall(kStart + 2 * kHour);
  ASSERT_TRUE(events_reach(1));
  create("[[tool:run_javascript {\"code\":\"1+1\"}]]", kStart + 3 * kHour, "once");
  set_wall(kStart + 3 * kHour);
  ASSERT_TRUE(events_reach(2));
  create("第四", kStart + 4 * kHour, "once");
  set_wall(kStart + 4 * kHour);
  ASSERT_TRUE(events_reach(3));
  ASSERT_TRUE(scheduled_turns_end(4));
  EXPECT_EQ(event_count(), 3u);
  EXPECT_EQ(scheduled_turns(),
            (std::vector<std::string>{"failed|网关拒绝了本轮模型输入，请检查资料与工具参数。|",
                                      "unknown|UNKNOWN: 模型调用结果未确认，请查看本轮记录和账户用量。|",
                                      "failed|定时回复未完成。|", std::string("completed|NULL|") + kGatewayAnswer}));
}

TEST_F(ScheduleHost, ASignOutDuringTheCallFailsTheTurnWithTheGatesText) {
  ASSERT_TRUE(list().contains("ok"));
  GatewayReply held;
  held.body = fake::text_answer({"开头", "结尾"});
  held.hold_after_bytes = held.body.find("结尾");
  gateway_->script(held);
  create("长回答", kStart + kHour, "once");
  set_wall(kStart + kHour);
  ASSERT_TRUE(eventually([&] { return gateway_->holding() == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(host_->run("auth_logout", Json::object()).value_or(Json()).contains("ok"));
  gateway_->release_holds();
  ASSERT_TRUE(events_reach(1));
  // The answer is stored only once whole: nothing of it stays.
  EXPECT_EQ(scheduled_turns(), std::vector<std::string>{"failed|AUTH_REQUIRED: 请先登录Quarvel|"});
}

}  // namespace
}  // namespace quarvel::test
