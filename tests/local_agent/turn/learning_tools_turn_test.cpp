// The goal and schedule tools in whole turns through the command host: the stand-in gateway
// asks for them, the page answers their cards, the account service stand-in keeps the goals
// and the account database the schedules.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_agent/turn/turn_host_fixture.hpp"
#include "support/eventually.hpp"

namespace quarvel::test {
namespace {

using fake::GatewayReply;

// The error every goal write of a turn returns once that turn's goal card was declined.
constexpr const char* kGoalDeclined = "用户已取消本轮目标保存";
// Opening of a goal card's message; the goal's arguments follow as JSON indented by two spaces.
constexpr const char* kGoalNote = "以下字段将保存到当前工作空间，随后可在网页查看。\n\n";
// Closing paragraph of every schedule card's message, after the time line and the prompt.
constexpr const char* kScheduleClosing =
    "在本机打开Quarvel并进入工作空间后，到时生成文字回复，每次使用账户模型额度。离线期间错过的任务仅补发一次。";

// A valid goal used by most cases: a title, 180 weekly minutes and one milestone.
const Json kGoal = Json::parse(R"({"title":"雅思 7 分","weeklyMinutes":180,"milestones":[{"title":"听力"}]})");

class LearningToolTurn : public TurnHost {
 protected:
  using TurnHost::TurnHost;

  // The gateway's next answer: one call of `name`, after the given chunks' events.
  void script_call(const std::string& name, const Json& arguments, const std::string& before = {}) {
    // Each call queues one more gateway answer, so calls made in order become the model's
    // successive answers within a turn; before lets that answer carry extra stream events ahead of
    // the tool call.
    GatewayReply reply;
    reply.body = before + fake::tool_call_answer(name, arguments.dump());
    gateway_->script(reply);
  }
  std::vector<Json> reviews(int call) const {
    // Keeps only the send's review events, in the order they arrived.
    std::vector<Json> found;
    for (const Json& event : events(call)) {
      if (event["type"] == "review") found.push_back(event);
    }
    return found;
  }
  // Reads the send's events until it has shown `count` cards.
  bool wait_for_cards(int call, std::size_t count) {
    // The 10 s budget covers the whole wait; each round waits for one more channel message than
    // the send has so far, using only the time left, and returns false when time runs out or no
    // message comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reviews(call).size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !host_->wait_for_channel_messages(call, events(call).size() + 1, left)) return false;
    }
    return true;
  }
  // Waits for the send's `count`-th card and answers it.
  Json answer_card(int call, const std::string& request_id, std::size_t count, bool approved) {
    // Ends the test: its checks read the card's fields, which a stand-in value would not have.
    if (!wait_for_cards(call, count)) throw std::runtime_error("no card " + std::to_string(count));
    // count is 1-based: the first card of the send is count 1.
    const Json card = reviews(call)[count - 1];
    Json args = key(request_id);
    args["reviewId"] = card["id"];
    args["approved"] = approved;
    // A failed host call becomes an empty Json here, which the expectation below then rejects.
    const Json answered = host_->run("local_agent_answer_review", args).value_or(Json());
    EXPECT_TRUE(answered.contains("ok") && answered["ok"].is_null()) << answered;
    return card;
  }
  std::vector<Json> finals(int call) const {
    std::vector<Json> out;
    for (const Json& event : tool_events(call)) {
      // Dropping the started events leaves one final event per tool call, in call order.
      if (event["status"] != "started") out.push_back(event);
    }
    return out;
  }
  std::vector<Json> plans() {
    std::vector<Json> out;
    // Reads the plans the account service holds for user u1 in the turn workspace.
    account_service_.with_goals([&](fake::GoalService& goals) { out = goals.plans("u1", kTurnWorkspace); });
    return out;
  }
  std::size_t plan_requests() const {
    std::size_t count = 0;
    // Counts every request whose path contains /plans; each match adds the bool as 0 or 1.
    for (const auto& seen : account_service_.requests()) count += seen.path.find("/plans") != std::string::npos;
    return count;
  }
  std::vector<std::string> schedules(const std::string& chat) {

    // Each row is the schedule's prompt and state joined by a bar, for the given chat only.
    return sql_rows(database(), "SELECT prompt || '|' || state FROM local_agent_schedules WHERE chat_id='" + chat + "'");
  }
};

// Three calls in one turn whose only material is the user's order: the first create_goal saves
// with no card, the second shows one, and list_goals never does. The list then sees both goals,
// and the service keeps them in creation order.
TEST_F(LearningToolTurn, TheTurnsFirstOrderedSaveSkipsItsCardTheNextShowsItAndReadsNeverDo) {
  Json second = kGoal;
  second["title"] = "托福 100";
  script_call("create_goal", kGoal);
  script_call("create_goal", second);
  script_call("list_goals", Json::object());
  const std::string turn = new_uuid_text();
  const int call = send("创建学习目标，每周三小时", turn);

  const Json card = answer_card(call, turn, 1, true);
  EXPECT_EQ(card["title"], "创建学习目标");
  // The card shows the note, then the second goal indented by two, not the first goal.
  EXPECT_EQ(card["message"], std::string(kGoalNote) + second.dump(2));
  EXPECT_EQ(card["destructive"], false);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(reviews(call).size(), 1u) << "the first save went without a card, the list never has one";
  const auto done = finals(call);
  ASSERT_EQ(done.size(), 3u);
  for (const Json& event : done) EXPECT_EQ(event["status"], "completed") << event;
  EXPECT_EQ(done[2]["result"]["items"].size(), 2u);
  const auto stored = plans();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["title"], "雅思 7 分");
  EXPECT_EQ(stored[1]["title"], "托福 100");
}

// The later writes are refused before their arguments are looked at, whatever those are.
TEST_F(LearningToolTurn, ADeclinedCardRefusesThisSaveAndEveryLaterOneOfTheTurnWithoutAsking) {
  // Four writes in one turn: the first shows a card and is declined. The other three fail with the
  // same decline text even with invalid arguments, and no plan request is ever made.
  script_call("create_goal", kGoal);
  script_call("update_goal", Json{{"planId", "p1"}, {"expectedVersion", 1}, {"title", "t"}});
  script_call("create_goal", Json::parse(R"({"title":"x","weeklyMinutes":29,"milestones":[]})"));
  script_call("update_goal", Json{{"planId", "../x"}, {"expectedVersion", 0}});
  const std::string turn = new_uuid_text();
  const int call = send("帮我想想这个月学什么", turn);
  // Only card 1 is answered; no later write asks again.
  answer_card(call, turn, 1, false);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(reviews(call).size(), 1u);
  const auto done = finals(call);
  ASSERT_EQ(done.size(), 4u);
  for (const Json& event : done) {
    EXPECT_EQ(event["status"], "failed");
    EXPECT_EQ(event["result"], Json({{"error", kGoalDeclined}})) << event;
  }
  EXPECT_EQ(plan_requests(), 0u);
}

// Anything but the user's words in the turn puts the card back, even for an explicit order.
TEST_F(LearningToolTurn, AnOrderedSaveAfterOtherMaterialShowsItsCard) {
  // A stream chunk that reports a web_search activity; in the second case it precedes the save's
  // own call.
  Json activity = fake::gateway_chunk(Json::object());
  activity["choices"][0]["web_activity"] = {
      {"toolName", "web_search"}, {"id", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"output", nullptr}};
  struct Case {
    const char* why;
    const char* tool_first;     // a tool the model calls before the save, or none
    std::string before_stream;  // events of the save's own model call before it
  };
  const Case cases[] = {
      {"a local tool's result", "run_javascript", ""},
      {"a web step", nullptr, "data: " + activity.dump() + "\n\n"},
  };
  // Each case starts a new chat, so material from the previous case's turn cannot carry over into
  // it.
  for (const Case& c : cases) {
    chat_ = new_chat();
    // In the first case, run_javascript runs before the save and gives the turn a local tool
    // result.
    if (c.tool_first != nullptr) script_call(c.tool_first, Json{{"code", "1"}});
    script_call("create_goal", kGoal, c.before_stream);
    const std::string turn = new_uuid_text();
    const int call = send("创建学习目标", turn);
    const Json card = answer_card(call, turn, 1, true);
    EXPECT_EQ(card["title"], "创建学习目标") << c.why;
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}})) << c.why;
    EXPECT_EQ(finals(call).back()["status"], "completed") << c.why;
  }
  // One plan from each case, since both saves were approved.
  EXPECT_EQ(plans().size(), 2u);
}

TEST_F(LearningToolTurn, AnOrderedSaveInAChatWhoseEarlierTurnUsedALocalToolShowsItsCard) {
  // The earlier turn in the same chat uses a local tool, which alone brings back the card for this
  // turn's ordered save.
  script_call("run_javascript", Json{{"code", "1"}});
  const int earlier = send("算一下", new_uuid_text());
  ASSERT_EQ(answer(earlier), Json({{"id", earlier}, {"ok", nullptr}}));
  ASSERT_EQ(finals(earlier).at(0)["status"], "completed");

  script_call("create_goal", kGoal);
  const std::string turn = new_uuid_text();
  const int call = send("创建学习目标", turn);
  EXPECT_EQ(answer_card(call, turn, 1, true)["title"], "创建学习目标");
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  EXPECT_EQ(finals(call).at(0)["status"], "completed");
  EXPECT_EQ(plans().size(), 1u);
}

// A goal write that needs a card shows it first; its arguments are checked once the user
// approved, and a bad one then sends nothing.
TEST_F(LearningToolTurn, ABadGoalWriteShowsItsCardThenFailsOnItsArguments) {
  Json milestones = Json::array();
  // 31 milestones, one more than the 30 the error text allows.
  for (int i = 0; i < 31; ++i) milestones.push_back(Json{{"title", "第 " + std::to_string(i) + " 步"}});
  Json too_many = kGoal;
  too_many["milestones"] = milestones;
  Json unknown_key = kGoal;
  unknown_key["ownerId"] = "u2";
  struct Case {
    const char* tool;
    Json arguments;
    const char* card;
    const char* error;
  };
  // weeklyMinutes 29 is one below the minimum of 30, and the planId "../x" is refused as an
  // invalid id.
  const Case cases[] = {
      {"create_goal", too_many, "创建学习目标", "最多可创建 30 个初始里程碑"},
      {"create_goal", unknown_key, "创建学习目标", "学习目标参数包含不支持的字段"},
      {"create_goal", Json::parse(R"({"title":"x","weeklyMinutes":29,"milestones":[]})"), "创建学习目标",
       "weeklyMinutes 必须是 30 至 10080 的整数"},
      {"update_goal", Json{{"planId", "../x"}, {"expectedVersion", 1}, {"title", "t"}}, "更新学习目标",
       "工作空间或目标编号无效"},
  };
  // Each card is shown and approved before the argument check fails, so the send still ends ok and
  // the tool's error is its result.
  for (const Case& c : cases) {
    script_call(c.tool, c.arguments);
    const std::string turn = new_uuid_text();
    const int call = send("帮我看看目标", turn);
    EXPECT_EQ(answer_card(call, turn, 1, true)["title"], Json(c.card)) << c.arguments;
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}})) << c.tool;
    const auto done = finals(call);
    ASSERT_EQ(done.size(), 1u) << c.tool;
    EXPECT_EQ(done[0]["result"], Json({{"error", c.error}})) << c.arguments;
  }
  // An ordered save goes without a card, straight to the same check.
  chat_ = new_chat();
  script_call("create_goal", too_many);
  const int ordered = send("创建学习目标", new_uuid_text());
  EXPECT_EQ(answer(ordered), Json({{"id", ordered}, {"ok", nullptr}}));
  EXPECT_TRUE(reviews(ordered).empty());
  EXPECT_EQ(finals(ordered).at(0)["result"], Json({{"error", "最多可创建 30 个初始里程碑"}}));
  EXPECT_EQ(plan_requests(), 0u);
}

TEST_F(LearningToolTurn, AHostileGoalReadOrScheduleCallIsRefusedBeforeAnyCardOrRequest) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* error;
  };
  // Refused before any card: a negative milestoneOffset, a malformed plan id, a +24:00 offset and
  // a time with no offset at all.
  const Case cases[] = {
      {"get_goal", Json{{"planId", "p1"}, {"milestoneOffset", -1}}, "milestoneOffset 必须是 0 至 2147483647 的整数"},
      {"get_goal", Json{{"planId", "reading"}}, "目标编号无效"},
      {"schedule_create", Json{{"prompt", "p"}, {"at", "2099-01-02T09:00:00+24:00"}, {"repeat", "once"}},
       "请提供带时区的日期时间"},
      {"schedule_create", Json{{"prompt", "p"}, {"at", "2099-01-02T09:00:00"}, {"repeat", "once"}},
       "请提供带时区的日期时间"},
  };
  for (const Case& c : cases) {
    script_call(c.tool, c.arguments);
    const int call = send("帮我看看目标", new_uuid_text());
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}})) << c.tool;
    const auto done = finals(call);
    ASSERT_EQ(done.size(), 1u) << c.tool;
    EXPECT_EQ(done[0]["result"], Json({{"error", c.error}})) << c.arguments;
    EXPECT_TRUE(reviews(call).empty()) << c.arguments;
  }
  // No plan request and no schedule row come from any of these calls.
  EXPECT_EQ(plan_requests(), 0u);
  EXPECT_TRUE(schedules(chat_).empty());
}

TEST_F(LearningToolTurn, AScheduleChangeWaitsForItsCardAListingDoesNot) {
  // schedule_create shows a card; schedule_list in the same turn shows none and reports one task.
  script_call("schedule_create", Json{{"prompt", "复习单词"}, {"at", "2099-01-01T09:00:00+08:00"}, {"repeat", "once"}});
  script_call("schedule_list", Json::object());
  const std::string turn = new_uuid_text();
  const int call = send("每天提醒我复习", turn);
  const Json card = answer_card(call, turn, 1, true);
  EXPECT_EQ(card["title"], "确认定时任务");
  // The message is the time with its offset and the repeat word, then the prompt, then
  // kScheduleClosing, with a blank line between the parts.
  EXPECT_EQ(card["message"], std::string("2099-01-01 09:00:00 +08:00 · 单次\n\n复习单词\n\n") + kScheduleClosing);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  EXPECT_EQ(reviews(call).size(), 1u);
  const auto done = finals(call);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["status"], "completed");
  EXPECT_EQ(done[1]["result"]["summary"], "共 1 项定时任务");
  EXPECT_EQ(schedules(chat_), std::vector<std::string>{"复习单词|active"});

  // Declined: nothing changes.
  script_call("schedule_create", Json{{"prompt", "背诵"}, {"at", "2099-01-02T09:00:00Z"}, {"repeat", "daily"}});
  // A second turn that declines its card: the tool returns the cancellation text and the table
  // keeps its single active row.
  const std::string declined = new_uuid_text();
  const int second = send("再加一个", declined);
  answer_card(second, declined, 1, false);
  EXPECT_EQ(answer(second), Json({{"id", second}, {"ok", nullptr}}));
  EXPECT_EQ(finals(second).at(0)["result"], Json({{"error", "用户取消了定时任务变更。"}}));
  EXPECT_EQ(schedules(chat_), std::vector<std::string>{"复习单词|active"});
}

// The host's manual clock starts at 2025-01-01 00:00:00 UTC.
class ManualClockLearningToolTurn : public LearningToolTurn {
 protected:
  // --manual-clock lets the test set the host's wall clock through set_wall_clock.
  ManualClockLearningToolTurn() : LearningToolTurn({"--manual-clock"}) {}
};

TEST_F(ManualClockLearningToolTurn, ATimeThatPassedWhileTheCardWaitedIsRefused) {
  // The schedule's time is 10 minutes past the clock's start, so it is still ahead when the card
  // appears.
  script_call("schedule_create", Json{{"prompt", "复习"}, {"at", "2025-01-01T00:10:00Z"}, {"repeat", "once"}});
  const std::string turn = new_uuid_text();
  const int call = send("十分钟后提醒我", turn);
  // The clock moves only after the card is shown, so the past-time refusal comes from a check made
  // on approval.
  ASSERT_TRUE(wait_for_cards(call, 1));
  // 1'735'690'800'000 ms is 1200 s past the clock's start, 10 minutes after the schedule's time.
  auto moved = host_->answer(host_->host("set_wall_clock", Json{{"unixMs", 1'735'690'800'000}}));  // 00:20
  ASSERT_TRUE(moved && moved->contains("ok")) << moved.value_or(Json());
  answer_card(call, turn, 1, true);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  EXPECT_EQ(finals(call).at(0)["result"], Json({{"error", "任务时间必须晚于现在。"}}));
  EXPECT_TRUE(schedules(chat_).empty());
}

// The turn's approved schedule starts the workspace's runner: at its time the chat gets the
// scheduled turn without any listing of chats.
TEST_F(ManualClockLearningToolTurn, AScheduleMadeInATurnRunsAtItsTime) {
  // 08:10 at +08:00 is 00:10 UTC, 600 s after the clock's start.
  script_call("schedule_create", Json{{"prompt", "复习"}, {"at", "2025-01-01T08:10:00+08:00"}, {"repeat", "once"}});
  const std::string turn = new_uuid_text();
  const int call = send("提醒我复习", turn);
  answer_card(call, turn, 1, true);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  ASSERT_EQ(schedules(chat_), std::vector<std::string>{"复习|active"});
  // The turn made two gateway requests so far, and the schedule has not yet run.
  EXPECT_EQ(gateway_->requests().size(), 2u);

  // 1'735'690'200'000 ms is exactly the schedule's time, 600 s past the start.
  auto moved = host_->answer(host_->host("set_wall_clock", Json{{"unixMs", 1'735'690'200'000}}));  // 00:10 UTC
  ASSERT_TRUE(moved && moved->contains("ok")) << moved.value_or(Json());
  // The runner's turn is found by its user text, a fixed prefix followed by the prompt.
  const std::string query = "SELECT status || '|' || assistant_text FROM local_agent_turns WHERE chat_id='" + chat_ +
                            "' AND user_text='定时任务 · 复习'";
  const std::vector<std::string> answered = {"completed|好的，这是模拟网关的回答。"};
  // Polls for up to 20 s for that turn to complete with the gateway's unscripted answer; on
  // failure it prints how many rows matched.
  EXPECT_TRUE(eventually([&] { return sql_rows(database(), query) == answered; }, std::chrono::seconds(20)))
      << sql_rows(database(), query).size();
  // Once it has run, a once schedule is left in the completed state.
  EXPECT_EQ(schedules(chat_), std::vector<std::string>{"复习|completed"});
}

}  // namespace
}  // namespace quarvel::test
