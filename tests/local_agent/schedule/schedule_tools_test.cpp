// The schedule tools on a real account database: their checks, cards, results and the
// chat-scoped statements behind them.
#include "local_agent/schedule/schedule_tools.hpp"

#include <gtest/gtest.h>

#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

// Every create card ends with this text: the card reads "time · repeat", a blank line, the prompt,
// a blank line, then this closing.
constexpr const char* kClosing =
    "在本机打开Quarvel并进入工作空间后，到时生成文字回复，每次使用账户模型额度。离线期间错过的任务仅补发一次。";
// 2025-01-01 00:00:00 UTC is the fixture's now; these are an hour later.
constexpr const char* kInAnHourUtc = "2025-01-01T01:00:00Z";
// The same instant as kInAnHourUtc with a +08:00 offset: 09:00 at +08:00 is 01:00 UTC.
constexpr const char* kInAnHourShanghai = "2025-01-01T09:00:00+08:00";
// The fixture's now, 1,735,689,600,000, plus 3,600,000 ms: the nextAtMs that either time string
// must store.
constexpr std::int64_t kInAnHourMs = 1'735'693'200'000;

// Repeats one CJK character, three bytes in UTF-8, so chars(2000) is 6000 bytes. The
// 2000-character prompt fitting while chars(2001) is refused shows the limit counts characters,
// not bytes.
std::string chars(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "字";
  return text;
}

// Each test gets a fresh chat id in chat_. Every tool call goes through target(), which binds the
// fixture's connection, clock and workspace to one chat.
class ScheduleTools : public ChatStoreTest {
 protected:
  ScheduleTools() : chat_(create_id()) {}

  // The target is built from the member held_chat_, not from the argument, and each call
  // overwrites that member. An empty argument means the fixture's own chat.
  ScheduleToolTarget target(const std::string& chat = {}) {
    held_chat_ = chat.empty() ? chat_ : chat;
    return ScheduleToolTarget{connection(), clock_, kWorkspace, held_chat_};
  }
  // The executor's road after a card is approved; card() gives the review text shown before
  // approval. The same arguments go to both.
  Result<Json> run(ScheduleTool tool, const Json& arguments, const std::string& chat = {}) {
    return run_schedule_tool(target(chat), tool, arguments);
  }
  Result<std::string> card(ScheduleTool tool, const Json& arguments) {
    return schedule_review_text(target(), tool, arguments);
  }
  // Defaults to a daily schedule an hour after now; must() fails the test on any error.
  Json create(const std::string& prompt = "复习单词", const std::string& at = kInAnHourUtc, const std::string& repeat = "daily") {
    return must(run(ScheduleTool::create, Json{{"prompt", prompt}, {"at", at}, {"repeat", repeat}}));
  }
  // Takes id and revision from a schedule's JSON, so a copy older than the stored row sends a
  // stale revision.
  Json edit(const Json& schedule, const std::string& action) {
    return Json{{"id", schedule["id"]}, {"revision", schedule["revision"]}, {"action", action}};
  }

  std::string chat_;
  std::string held_chat_;
};

TEST_F(ScheduleTools, AnEmptyChatListsNothing) {
  EXPECT_EQ(write_json(must(run(ScheduleTool::list, Json::object()))), R"({"summary":"共 0 项定时任务","tasks":[]})");
}

// The card keeps the caller's offset and shows milliseconds only when they were given; daily reads
// 每 24 小时 and weekly 每 7 天. The card trims the prompt, but the row keeps it untrimmed.
TEST_F(ScheduleTools, CreateShowsItsCardAndAnswersTheNewSchedule) {
  const Json arguments = {{"prompt", "  复习单词  "}, {"at", kInAnHourShanghai}, {"repeat", "daily"}};
  EXPECT_EQ(must(card(ScheduleTool::create, arguments)),
            std::string("2025-01-01 09:00:00 +08:00 · 每 24 小时\n\n复习单词\n\n") + kClosing);
  EXPECT_EQ(must(card(ScheduleTool::create, Json{{"prompt", "a"}, {"at", "2025-01-01T01:00:00.250-05:30"},
                                              {"repeat", "weekly"}})),
            std::string("2025-01-01 01:00:00.250 -05:30 · 每 7 天\n\na\n\n") + kClosing);
  const Json created = must(run(ScheduleTool::create, arguments));
  EXPECT_EQ(created["revision"], 1);
  EXPECT_EQ(created["status"], "active");
  EXPECT_EQ(created["intervalMs"], 86'400'000);
  EXPECT_EQ(created["nextAtMs"], kInAnHourMs);
  EXPECT_EQ(created["prompt"], "  复习单词  ") << "stored as sent";
  const Json listed = must(run(ScheduleTool::list, Json::object()));
  EXPECT_EQ(listed["summary"], "共 1 项定时任务");
  EXPECT_EQ(listed["tasks"][0], created);
  EXPECT_EQ(must(run(ScheduleTool::view, Json{{"id", created["id"]}})), created);
}

// Both strings name 01:00 UTC, so both schedules get the same nextAtMs.
TEST_F(ScheduleTools, AZuluTimeAndAnOffsetNamingOneInstantGiveOneTime) {
  EXPECT_EQ(create("a", kInAnHourUtc)["nextAtMs"], create("b", kInAnHourShanghai)["nextAtMs"]);
}

// Each row fails at the card and again when run; nothing is stored.
TEST_F(ScheduleTools, CreateRefusesBadArguments) {
  struct Case {
    const char* why;
    Json arguments;
    const char* error;
  };
  // Each row has a single fault except the array row. An array of arguments gets the prompt's
  // error, so the prompt is checked before the time and the repeat.
  const Case cases[] = {
      {"blank prompt", {{"prompt", " \n "}, {"at", kInAnHourUtc}, {"repeat", "once"}}, "请填写 1–2000 字的任务"},
      {"prompt not a text", {{"prompt", 5}, {"at", kInAnHourUtc}, {"repeat", "once"}}, "请填写 1–2000 字的任务"},
      {"2001 characters", {{"prompt", chars(2001)}, {"at", kInAnHourUtc}, {"repeat", "once"}}, "请填写 1–2000 字的任务"},
      {"no offset", {{"prompt", "p"}, {"at", "2025-01-01T09:00:00"}, {"repeat", "once"}}, "请提供带时区的日期时间"},
      {"offset +24:00", {{"prompt", "p"}, {"at", "2025-01-02T09:00:00+24:00"}, {"repeat", "once"}}, "请提供带时区的日期时间"},
      {"no seconds", {{"prompt", "p"}, {"at", "2025-01-01T09:00+08:00"}, {"repeat", "once"}}, "请提供带时区的日期时间"},
      {"February 29 of 2025", {{"prompt", "p"}, {"at", "2025-02-29T09:00:00Z"}, {"repeat", "once"}}, "请提供带时区的日期时间"},
      {"at missing", {{"prompt", "p"}, {"repeat", "once"}}, "请提供带时区的日期时间"},
      {"now exactly", {{"prompt", "p"}, {"at", "2025-01-01T00:00:00Z"}, {"repeat", "once"}}, "任务时间必须晚于现在。"},
      {"the past", {{"prompt", "p"}, {"at", "2024-12-31T23:59:59.999Z"}, {"repeat", "once"}}, "任务时间必须晚于现在。"},
      {"repeat upper case", {{"prompt", "p"}, {"at", kInAnHourUtc}, {"repeat", "Daily"}}, "请选择单次、每天或每周。"},
      {"repeat missing", {{"prompt", "p"}, {"at", kInAnHourUtc}}, "请选择单次、每天或每周。"},
      {"repeat a number", {{"prompt", "p"}, {"at", kInAnHourUtc}, {"repeat", 0}}, "请选择单次、每天或每周。"},
      {"arguments an array", Json::array({"p", kInAnHourUtc, "once"}), "请填写 1–2000 字的任务"},
  };
  // The card and the run share their checks: both refuse with the same text.
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of(card(ScheduleTool::create, c.arguments)), c.error) << c.why;
    EXPECT_EQ(test::error_of(run(ScheduleTool::create, c.arguments)), c.error) << c.why;
  }
  // None of the refused creates left a row behind.
  EXPECT_EQ(must(run(ScheduleTool::list, Json::object()))["tasks"].size(), 0u);
  // A millisecond after now is later than now.
  EXPECT_TRUE(run(ScheduleTool::create, Json{{"prompt", "p"}, {"at", "2025-01-01T00:00:00.001Z"}, {"repeat", "once"}}));
}

TEST_F(ScheduleTools, APromptOf2000CharactersFitsAndBlankPaddingIsStoredAsSent) {
  EXPECT_EQ(create(" " + chars(2000) + "\n")["prompt"], " " + chars(2000) + "\n");
  // A hostile model's 100 KiB of padding around a short prompt.
  const std::string padded = std::string(51'200, ' ') + "读书" + std::string(51'200, '\t');
  EXPECT_EQ(create(padded)["prompt"], padded);
  // 102,400 bytes of spaces and tabs around 读书 are kept in the row, yet the card shows only 读书.
  EXPECT_EQ(must(card(ScheduleTool::create, Json{{"prompt", padded}, {"at", kInAnHourUtc}, {"repeat", "once"}})),
            std::string("2025-01-01 01:00:00 +00:00 · 单次\n\n读书\n\n") + kClosing);
}

// The time is checked again when run, against the clock at that moment. After one hour, at equals
// now, and now is not later than now.
TEST_F(ScheduleTools, ATimeThatPassesWhileTheCardWaitsIsRefusedWhenRun) {
  const Json arguments = {{"prompt", "p"}, {"at", kInAnHourUtc}, {"repeat", "once"}};
  ASSERT_TRUE(card(ScheduleTool::create, arguments));
  clock_.advance(1h);
  EXPECT_EQ(test::error_of(run(ScheduleTool::create, arguments)), "任务时间必须晚于现在。");
  EXPECT_EQ(must(run(ScheduleTool::list, Json::object()))["tasks"].size(), 0u);
}

// Thirty-two schedules is the cap for one chat; a freshly created chat can still add one.
TEST_F(ScheduleTools, TheThirtyThirdScheduleOfAChatIsRefused) {
  for (int i = 0; i < 32; ++i) create("p" + std::to_string(i), kInAnHourUtc, "once");
  EXPECT_EQ(test::error_of(run(ScheduleTool::create, Json{{"prompt", "p"}, {"at", kInAnHourUtc}, {"repeat", "once"}})),
            "此会话已有 32 个定时任务。");
  EXPECT_TRUE(run(ScheduleTool::create, Json{{"prompt", "p"}, {"at", kInAnHourUtc}, {"repeat", "once"}}, create_id()));
}

// The card names the action and the stored prompt. An unknown action gets 无效操作 only when the id is
// found; an unknown or missing id is reported first as not in this chat.
TEST_F(ScheduleTools, EditsShowTheirCardAndApplyAtTheCurrentRevision) {
  const Json schedule = create();
  EXPECT_EQ(must(card(ScheduleTool::edit, edit(schedule, "pause"))), "暂停「复习单词」？");
  EXPECT_EQ(must(card(ScheduleTool::edit, edit(schedule, "resume"))), "恢复「复习单词」？");
  EXPECT_EQ(must(card(ScheduleTool::edit, edit(schedule, "remove"))), "移除「复习单词」？");
  EXPECT_EQ(test::error_of(card(ScheduleTool::edit, edit(schedule, "delete"))), "无效操作");
  EXPECT_EQ(test::error_of(card(ScheduleTool::edit, Json{{"id", "unknown"}, {"revision", 1}, {"action", "delete"}})),
            "此会话没有该定时任务。");
  EXPECT_EQ(test::error_of(card(ScheduleTool::edit, Json{{"revision", 1}, {"action", "pause"}})), "此会话没有该定时任务。");

  EXPECT_EQ(write_json(must(run(ScheduleTool::edit, edit(schedule, "pause")))),
            R"({"action":"pause","id":")" + schedule["id"].get<std::string>() + R"(","summary":"定时任务已更新"})");
  const Json paused = must(run(ScheduleTool::view, Json{{"id", schedule["id"]}}));
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["revision"], 2);
  // Pausing raises the revision from 1 to 2 and keeps nextAtMs.
  EXPECT_EQ(paused["nextAtMs"], schedule["nextAtMs"]);
  struct Stale {
    const char* why;
    Json revision;
    const char* action;
  };
  // The revision must be exactly the stored integer, and the action must fit the state. A float
  // 2.0, a text "2", 2^63 (past int64) or a missing revision all count as stale.
  const Stale stale[] = {
      {"old revision", 1, "resume"},
      {"pausing a paused one", 2, "pause"},
      {"revision 2.0", 2.0, "resume"},
      {"revision 2^63", Json::parse("9223372036854775808"), "remove"},
      {"revision a text", "2", "resume"},
      {"revision missing", nullptr, "resume"},
  };
  for (const Stale& s : stale) {
    Json arguments = {{"id", schedule["id"]}, {"action", s.action}};
    // A null revision stands for leaving the key out.
    if (!s.revision.is_null()) arguments["revision"] = s.revision;
    EXPECT_EQ(test::error_of(run(ScheduleTool::edit, arguments)), "任务状态已变化，请重新查看。") << s.why;
    // Every refusal leaves the stored schedule exactly as it was after the pause.
    EXPECT_EQ(must(run(ScheduleTool::view, Json{{"id", schedule["id"]}})), paused) << s.why;
  }
  EXPECT_TRUE(run(ScheduleTool::edit, edit(paused, "resume")));
  // The resume raised the revision to 3, so paused's revision 2 is now stale.
  EXPECT_EQ(test::error_of(run(ScheduleTool::edit, edit(paused, "remove"))), "任务状态已变化，请重新查看。");
}

TEST_F(ScheduleTools, ACompletedScheduleCanOnlyBeRemoved) {
  const Json schedule = create("一次", kInAnHourUtc, "once");
  // Sets the row straight to completed at revision 2, as a finished once-run leaves it.
  exec("UPDATE local_agent_schedules SET state='completed',revision=2");
  Json done = must(run(ScheduleTool::view, Json{{"id", schedule["id"]}}));
  EXPECT_EQ(test::error_of(run(ScheduleTool::edit, edit(done, "pause"))), "任务状态已变化，请重新查看。");
  EXPECT_EQ(test::error_of(run(ScheduleTool::edit, edit(done, "resume"))), "任务状态已变化，请重新查看。");
  EXPECT_TRUE(run(ScheduleTool::edit, edit(done, "remove")));
  // After removal, view treats the id as unknown.
  EXPECT_EQ(test::error_of(run(ScheduleTool::view, Json{{"id", schedule["id"]}})), "此会话没有该定时任务。");
}

// view, edit and list only see the target chat's rows: an id from another chat is reported as not
// found.
TEST_F(ScheduleTools, AnotherChatsSchedulesAreOutOfReach) {
  const Json schedule = create();
  const std::string other = create_id();
  EXPECT_EQ(test::error_of(run(ScheduleTool::view, Json{{"id", schedule["id"]}}, other)), "此会话没有该定时任务。");
  EXPECT_EQ(test::error_of(run(ScheduleTool::edit, edit(schedule, "remove"), other)), "此会话没有该定时任务。");
  EXPECT_EQ(must(run(ScheduleTool::list, Json::object(), other))["tasks"].size(), 0u);
}

// Only the three exact lowercase words parse, giving an interval in ms: 0 for once, 24 h and 7
// days. Any other text, number, null or array fails with the repeat error.
TEST(ScheduleRepeat, OnlyTheThreeWords) {
  EXPECT_EQ(parse_repeat("once"), 0);
  EXPECT_EQ(parse_repeat("daily"), 86'400'000);
  EXPECT_EQ(parse_repeat("weekly"), 604'800'000);
  for (const Json& other : {Json("Once"), Json("hourly"), Json(""), Json(1), Json(nullptr), Json::array({"once"})}) {
    EXPECT_EQ(test::error_of(parse_repeat(other)), "请选择单次、每天或每周。") << other.dump();
  }
}

}  // namespace
}  // namespace quarvel::test
