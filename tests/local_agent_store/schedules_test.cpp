// The schedules' rows: the chat's own statements and the runner's step that turns a due
// schedule into a running turn.
#include "local_agent_store/schedules.hpp"

#include <gtest/gtest.h>

#include "local_agent_store/chat_store_fixture.hpp"
#include "local_agent_store/schedule_runners.hpp"
#include "support/auth_fixture.hpp"
#include "support/error_of.hpp"
#include "support/sql_file.hpp"

namespace quarvel::test {
namespace {

// Milliseconds in a day, the unit that next_at and interval_ms are kept in.
constexpr std::int64_t kDay = 86'400'000;

class ScheduleRows : public ChatStoreTest {
 protected:
  // Reads the fixture's clock, so every now() in a test returns the same value until
  // clock_.advance is called.
  std::int64_t now() const { return static_cast<std::int64_t>(now_unix_ms(clock_)); }

  std::string add(const std::string& chat, std::int64_t next_at, std::int64_t interval, const std::string& prompt = "复习",
                  std::string id = new_uuid_text()) {
    // Every add expects room; a refused insert gives false rather than an error, as the chat cap
    // test shows.
    EXPECT_TRUE(must(insert_schedule(connection(), kWorkspace, chat, id, prompt, next_at, interval)));
    return id;
  }
  // "next_at|interval|state|revision" of a schedule.
  std::string row(const std::string& id) {
    // rows joins each row's columns with '|', which gives the "next_at|interval|state|revision"
    // shape.
    auto found = rows("SELECT next_at,interval_ms,state,revision FROM local_agent_schedules WHERE id='" + id + "'");
    // An unknown id yields an empty string instead of an error.
    return found.empty() ? std::string() : found.front();
  }
  // One step of the runner for kWorkspace at the fixture clock's time; nullopt means nothing was
  // taken.
  std::optional<ScheduledJob> take() { return must(take_due_schedule(connection(), clock_, kWorkspace)); }
};

TEST_F(ScheduleRows, ThirtyTwoAChatCountingEveryState) {
  const std::string chat = create_id();
  const std::string other = create_id();
  std::vector<std::string> ids;
  // Distinct future times keep all 32 from being due; interval 0 makes each a single run.
  for (int i = 0; i < 32; ++i) ids.push_back(add(chat, now() + 1000 + i, 0));
  // States are set straight in SQL without touching revision, so ids[0] stays at revision 1 for
  // the removal below.
  exec("UPDATE local_agent_schedules SET state='completed' WHERE id='" + ids[0] + "'");
  exec("UPDATE local_agent_schedules SET state='paused' WHERE id='" + ids[1] + "'");
  // The 33rd insert gives false even though two of the 32 are completed or paused, so the cap
  // counts every state.
  EXPECT_FALSE(must(insert_schedule(connection(), kWorkspace, chat, new_uuid_text(), "多一个", now() + 5000, 0)));
  // The cap is per chat: another chat of the same workspace still takes a schedule.
  EXPECT_TRUE(must(insert_schedule(connection(), kWorkspace, other, new_uuid_text(), "别的对话", now() + 5000, 0)));
  // Removing one, a completed one included, makes room.
  EXPECT_TRUE(must(edit_schedule(connection(), kWorkspace, chat, ids[0], 1, ScheduleEdit::remove)));
  EXPECT_TRUE(must(insert_schedule(connection(), kWorkspace, chat, new_uuid_text(), "补上", now() + 5000, 0)));
}

TEST_F(ScheduleRows, EditsApplyOnlyAtTheirRevisionAndState) {
  const std::string chat = create_id();
  const std::string id = add(chat, now() + 1000, kDay);
  // One edit attempt: the revision it claims, whether the row should change, and the state and
  // revision expected afterwards, which also labels a failing check.
  struct Step {
    ScheduleEdit edit;
    std::optional<std::int64_t> revision;
    bool changed;
    const char* after;
  };
  const std::string due = std::to_string(now() + 1000);
  // An edit applies only when its revision equals the stored one and the state allows it; each
  // applied edit raises the revision by one, and a refused one, remove at the stale revision 2
  // included, leaves the row untouched.
  const Step steps[] = {
      {ScheduleEdit::resume, 1, false, "active|1"},   // resuming an active one
      {ScheduleEdit::pause, 2, false, "active|1"},    // a revision ahead
      {ScheduleEdit::pause, std::nullopt, false, "active|1"},
      {ScheduleEdit::pause, 1, true, "paused|2"},
      {ScheduleEdit::pause, 2, false, "paused|2"},    // pausing a paused one
      {ScheduleEdit::resume, 1, false, "paused|2"},   // an old revision
      {ScheduleEdit::resume, 2, true, "active|3"},
      {ScheduleEdit::remove, 2, false, "active|3"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(must(edit_schedule(connection(), kWorkspace, chat, id, step.revision, step.edit)), step.changed)
        << step.after;
    // next_at and interval never move through edits; only state and revision do.
    EXPECT_EQ(row(id), due + "|" + std::to_string(kDay) + "|" + step.after);
  }
  // The schedule is looked up by chat as well as id, so another chat cannot remove it even with
  // the right revision.
  EXPECT_FALSE(must(edit_schedule(connection(), kWorkspace, create_id(), id, 3, ScheduleEdit::remove)))
      << "another chat's schedule is out of reach";
  EXPECT_TRUE(must(edit_schedule(connection(), kWorkspace, chat, id, 3, ScheduleEdit::remove)));
  EXPECT_EQ(test::error_of(view_schedule(connection(), kWorkspace, chat, id)), "此会话没有该定时任务。");
}

TEST_F(ScheduleRows, ListsByTimeThenIdAndReadsOneRow) {
  const std::string chat = create_id();
  // Ids are fixed so the order can be checked: b has the latest time, while z and a share one and
  // are sorted by id, not by insertion.
  add(chat, now() + 2000, 0, "晚", "b");
  add(chat, now() + 1000, 0, "早 b", "z");
  add(chat, now() + 1000, 0, "早 a", "a");
  const Json listed = must(list_schedules(connection(), kWorkspace, chat));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "a");
  EXPECT_EQ(listed[1]["id"], "z");
  EXPECT_EQ(listed[2]["id"], "b");
  // The keys come out in sorted order, so the whole object compares as text; a new schedule starts
  // at revision 1 and status active.
  EXPECT_EQ(write_json(must(view_schedule(connection(), kWorkspace, chat, "a"))),
            R"({"id":"a","intervalMs":0,"nextAtMs":)" + std::to_string(now() + 1000) +
                R"(,"prompt":"早 a","revision":1,"status":"active"})");
  // No id at all gets the same not-found text as an unknown one.
  EXPECT_EQ(test::error_of(view_schedule(connection(), kWorkspace, chat, std::nullopt)), "此会话没有该定时任务。");
  // A row of the wrong type gives the database's text.
  exec("UPDATE local_agent_schedules SET next_at='soon' WHERE id='b'");
  // One unreadable next_at fails the whole list instead of skipping that row.
  EXPECT_FALSE(list_schedules(connection(), kWorkspace, chat));
}

TEST_F(ScheduleRows, ADueScheduleBecomesARunningTurnAndMovesOn) {
  const std::string chat = create_id();
  add(chat, now(), kDay, "背单词", "s1");
  // The chat's revision before the take, to show that taking raises it by exactly one.
  const std::string chat_before = rows("SELECT revision FROM local_agent_chats WHERE id='" + chat + "'").front();
  // The clock is not advanced, so at is both the take's time and the schedule's next_at.
  const std::int64_t at = now();
  auto job = take();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->chat_id, chat);
  EXPECT_EQ(job->prompt, "背单词");
  EXPECT_TRUE(is_canonical_uuid_v4(job->turn_id));
  // A schedule whose time is now is due; run at exactly its time it moves one day on.
  EXPECT_EQ(row("s1"), std::to_string(at + kDay) + "|" + std::to_string(kDay) + "|active|2");
  // The turn is written as a running user message: the prompt behind a fixed prefix, no
  // attachments, created at the take's time.
  EXPECT_EQ(rows("SELECT user_text,attachments,status,created_at FROM local_agent_turns WHERE id='" + job->turn_id + "'"),
            std::vector<std::string>{"定时任务 · 背单词|[]|running|" + std::to_string(at)});
  // Taking also touches the chat: revision up by one and updated_at set to the take's time.
  EXPECT_EQ(rows("SELECT revision,updated_at FROM local_agent_chats WHERE id='" + chat + "'"),
            std::vector<std::string>{std::to_string(std::stoll(chat_before) + 1) + "|" + std::to_string(at)});
  // Its chat now runs a turn: nothing else of it is taken.
  EXPECT_FALSE(take());
}

TEST_F(ScheduleRows, MissedRunsFoldIntoOneOnTheSameTimeOfDay) {
  const std::string chat = create_id();
  // The first run is an hour ahead, so nothing is due until the clock moves.
  const std::int64_t first = now() + 3600'000;
  add(chat, first, kDay, "每日", "d");
  // Now becomes first + 3 days + 5 hours; the runs at first and at +1, +2 and +3 days are all
  // missed.
  clock_.advance(std::chrono::milliseconds(3600'000 + 3 * kDay + 5 * 3600'000));
  ASSERT_TRUE(take());
  // One take moves next_at to first + 4 days, the next run after now at the same time of day, and
  // the revision rises by one, not four.
  EXPECT_EQ(row("d"), std::to_string(first + 4 * kDay) + "|" + std::to_string(kDay) + "|active|2");
}

TEST_F(ScheduleRows, ASingleRunCompletesWithItsTimeKept) {
  const std::string chat = create_id();
  add(chat, now() - 10, 0, "一次", "o");
  ASSERT_TRUE(take());
  // With interval 0 the schedule completes and next_at keeps its old value instead of moving.
  EXPECT_EQ(row("o"), std::to_string(now() - 10) + "|0|completed|2");
  // A completed schedule no longer counts as due.
  EXPECT_EQ(must(next_schedule_due(connection(), kWorkspace)), std::nullopt);
}

TEST_F(ScheduleRows, TiesGoByIdAndABusyChatWaitsWhileOthersRun) {
  const std::string busy = create_id();
  const std::string free_a = create_id();
  const std::string free_b = create_id();
  // begin leaves a running turn in busy, which holds back that chat's schedules.
  const std::string running = begin(busy);
  // The earliest schedule of all, yet in the busy chat.
  add(busy, now() - 100, 0, "忙", "0-first-but-busy");
  // b is added before a at the same time, so a being taken first shows ties go by id.
  add(free_b, now(), 0, "乙", "b");
  add(free_a, now(), 0, "甲", "a");
  EXPECT_EQ(take()->prompt, "甲");
  EXPECT_EQ(take()->prompt, "乙");
  EXPECT_FALSE(take());
  // Ending the running turn frees the chat, so its overdue schedule is taken next.
  must(finish_turn(connection(), clock_, kWorkspace, busy, running, "completed", std::nullopt));
  EXPECT_EQ(take()->prompt, "忙");
}

TEST_F(ScheduleRows, NothingDueChangesNothing) {
  const std::string chat = create_id();
  add(chat, now() + 1, 0, "未到", "f");
  // Past due but paused below, so it must be skipped.
  add(chat, now() - 1, 0, "暂停", "p");
  exec("UPDATE local_agent_schedules SET state='paused' WHERE id='p'");
  // A full dump before and after shows a take with nothing due writes nothing, not even a
  // revision.
  const std::string before = dump_database(file());
  EXPECT_FALSE(take());
  EXPECT_EQ(dump_database(file()), before);
  // The paused past schedule is skipped and the earliest active one, a millisecond ahead, is
  // reported.
  EXPECT_EQ(must(next_schedule_due(connection(), kWorkspace)), std::optional<std::int64_t>(now() + 1));
  EXPECT_EQ(must(next_schedule_due(connection(), kOtherWorkspace)), std::nullopt);
}

TEST_F(ScheduleRows, APoisonedConnectionIsRefusedByEveryStep) {
  const std::string chat = create_id();
  // poison marks the connection as if a task had failed while holding its lock.
  poison(connection());
  EXPECT_EQ(test::error_of(take_due_schedule(connection(), clock_, kWorkspace)), "poisoned lock: another task failed inside");
  EXPECT_EQ(test::error_of(next_schedule_due(connection(), kWorkspace)), "poisoned lock: another task failed inside");
  EXPECT_EQ(test::error_of(list_schedules(connection(), kWorkspace, chat)), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quarvel::test
