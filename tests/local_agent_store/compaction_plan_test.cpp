// The compaction plan over chats written through the chat store: when a chat's history
// still fits, which turn a new summary runs through, and the excerpt sent to the model.
#include "local_agent_store/compaction_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "local_agent_store/chat_store_fixture.hpp"
#include "support/auth_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

using test::must;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each plain turn below weighs 14 bytes: "问题" and "回答" (6 bytes each) and "[]".
constexpr std::uint64_t kPlainTurnBytes = 14;

class CompactionPlanTest : public test::ChatStoreTest {
 protected:
  CompactionPlanTest() : chat_(create_id()) {}

  std::vector<std::string> turns(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(turn(chat_));
    return ids;
  }
  // A turn whose user text names it, so the excerpt shows which turns it took.
  std::string numbered_turn(std::size_t i, const std::string& answer = "回答") {
    return turn(chat_, "问题" + std::to_string(i), answer);
  }
  // A turn with steering messages, written while it runs, as the steer command writes them.
  std::string steered_turn(const std::string& text, const std::vector<std::string>& steering,
                           const std::string& answer) {
    const std::string id = begin(chat_, text);
    for (std::size_t i = 0; i < steering.size(); ++i) {
      exec("INSERT INTO local_agent_steering(workspace_id,chat_id,turn_id,id,text) VALUES('cloud-1','" + chat_ + "','" +
           id + "','s" + std::to_string(i) + "','" + steering[i] + "')");
    }
    must(append_assistant_text(connection(), kWorkspace, chat_, id, answer));
    must(finish_turn(connection(), clock_, kWorkspace, chat_, id, "completed", std::nullopt));
    return id;
  }
  void summary_row(const std::string& through, const std::string& summary, const std::string& attempt = "") {
    exec("INSERT INTO local_agent_context_summary(workspace_id,chat_id,through_id,summary,attempt_id) VALUES('cloud-1','" +
         chat_ + "','" + through + "','" + summary + "','" + attempt + "')");
  }
  std::optional<CompactionPlan> plan(std::uint64_t fixed_bytes = 1'000) {
    return must(plan_compaction(connection(), kWorkspace, chat_, fixed_bytes));
  }
  // The fixed bytes that leave exactly `room` bytes beside a previous summary of that size.
  static std::uint64_t fixed_for_room(std::uint64_t room, std::size_t previous_bytes = 0) {
    return 196'608 - room - previous_bytes;
  }

  std::string chat_;
};

TEST_F(CompactionPlanTest, ThirtyOneTurnsFitWithoutASummaryAndThirtyWithOne) {
  struct Case {
    const char* name;
    bool with_summary;
    std::size_t turns_after;
    bool compacts;
  };
  for (const Case& c : {Case{"no summary, 31 turns", false, 31, false}, Case{"no summary, 32 turns", false, 32, true},
                        Case{"summary, 30 turns after it", true, 30, false},
                        Case{"summary, 31 turns after it", true, 31, true}}) {
    SCOPED_TRACE(c.name);
    chat_ = create_id();
    if (c.with_summary) summary_row(turn(chat_), "此前的摘要");
    const std::vector<std::string> ids = turns(c.turns_after);
    // A turn that did not complete never counts; nor does the one running now.
    const std::string failed = begin(chat_);
    must(finish_turn(connection(), clock_, kWorkspace, chat_, failed, "failed", std::string("出错")));
    begin(chat_);

    const auto planned = plan();
    ASSERT_EQ(planned.has_value(), c.compacts);
    if (!c.compacts) continue;
    // Small turns: the 15 newest stay, the 16th newest is the newest summarised.
    EXPECT_EQ(planned->new_through_id, ids[ids.size() - 16]);
    EXPECT_EQ(planned->turns, ids.size() - 15);
    EXPECT_EQ(planned->history.size(), ids.size() - 15);
    EXPECT_EQ(planned->previous, c.with_summary ? "此前的摘要" : "");
  }
}

TEST_F(CompactionPlanTest, FifteenTurnsStayWhenTheyFitInTwoThirdsOfTheRoom) {
  const std::vector<std::string> ids = turns(40);
  const auto planned = plan();
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->new_through_id, ids[24]);
  EXPECT_EQ(planned->old_through_id, "");
  EXPECT_EQ(planned->stored_attempt_id, "");
  EXPECT_EQ(planned->turns, 25u);
  EXPECT_EQ(planned->history.front(), (Json{{"assistant", "回答"}, {"user", "问题"}}));

  // After that summary the 15 kept turns fit: nothing to do until 31 follow it.
  summary_row(ids[24], "摘要");
  EXPECT_FALSE(plan().has_value());
}

TEST_F(CompactionPlanTest, RoomAndKeepEdges) {
  // Four turns of 14 bytes: 56 in all.
  struct Case {
    const char* name;
    std::uint64_t room;
    std::size_t previous_bytes;
    std::optional<std::size_t> through;  // index of the new through turn; none: nothing to do
  };
  const std::string previous = repeat("摘", 10);  // 30 bytes, counted against the room
  for (const Case& c : {
           Case{"all four fit the room exactly", 56, 0, std::nullopt},
           Case{"one byte short: keep 36 holds the two newest", 55, 0, 1},
           Case{"keep 28 equals two turns, which still stay", 42, 0, 1},
           Case{"keep 27 holds only the newest", 41, 0, 2},
           Case{"the previous summary's bytes count against the room", 41, previous.size(), 2},
           Case{"room 13: keep 8 holds nothing, the newest is summarised", 13, 0, 3},
       }) {
    SCOPED_TRACE(c.name);
    chat_ = create_id();
    std::vector<std::string> ids;
    if (c.previous_bytes > 0) summary_row(turn(chat_), previous);
    ids = turns(4);
    const auto planned = plan(fixed_for_room(c.room, c.previous_bytes));
    ASSERT_EQ(planned.has_value(), c.through.has_value());
    if (c.through) {
      EXPECT_EQ(planned->new_through_id, ids[*c.through]);
    }
  }
}

TEST_F(CompactionPlanTest, WithNoRoomLeftEveryTurnIsSummarisedAsSoonAsOneExists) {
  EXPECT_FALSE(plan(196'608).has_value()) << "no turn yet";
  const std::string only = turn(chat_);
  for (std::uint64_t fixed : {std::uint64_t{196'608}, std::uint64_t{500'000}, fixed_for_room(kPlainTurnBytes - 1)}) {
    const auto planned = plan(fixed);
    ASSERT_TRUE(planned.has_value()) << fixed;
    EXPECT_EQ(planned->new_through_id, only);
    EXPECT_EQ(planned->turns, 1u);
  }
  EXPECT_FALSE(plan(fixed_for_room(kPlainTurnBytes)).has_value());
}

TEST_F(CompactionPlanTest, SteeringMessagesCountInTheSizeAndJoinThePrompt) {
  // 14 + 9 + 12 bytes = 35 for the steered turn, 63 with the two after it.
  const std::string steered = steered_turn("问题", {"短一点", "再加例题"}, "回答");
  turns(2);
  EXPECT_FALSE(plan(fixed_for_room(63)).has_value());
  // Room 62, keep 41: the two newest (28 bytes) stay, the steered turn takes the sum past it.
  const auto planned = plan(fixed_for_room(62));
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->new_through_id, steered);
  EXPECT_EQ(planned->history, Json::array({Json{{"assistant", "回答"}, {"user", "问题\n补充：短一点\n补充：再加例题"}}}));
}

TEST_F(CompactionPlanTest, ARangeOfManyTurnsIsSpreadToSixtyFourAndEachTextCutToItsShare) {
  // 200 turns with the 15 newest kept: 185 in the range, 64 of them taken, 375 characters each.
  const std::string long_answer = repeat("甲", 200) + repeat("乙", 176);  // 376 characters
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 200; ++i) {
    std::string answer = "回答";
    if (i == 0) answer = long_answer;
    if (i == 184) answer = repeat("丙", 375);
    ids.push_back(numbered_turn(i, answer));
  }
  const auto planned = plan();
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->new_through_id, ids[184]);
  EXPECT_EQ(planned->turns, 185u);
  ASSERT_EQ(planned->history.size(), 64u);

  std::vector<int> taken;
  for (const Json& item : planned->history) taken.push_back(std::stoi(item["user"].get<std::string>().substr(6)));
  EXPECT_EQ(taken.front(), 0);
  EXPECT_EQ(taken.back(), 184);
  for (std::size_t at = 1; at < taken.size(); ++at) {
    // 184 / 63 is about 2.9: evenly spread, every gap two or three turns.
    const int gap = taken[at] - taken[at - 1];
    EXPECT_TRUE(gap == 2 || gap == 3) << taken[at - 1] << " -> " << taken[at];
  }
  EXPECT_EQ(planned->history.front()["assistant"], repeat("甲", 187) + " … " + repeat("甲", 11) + repeat("乙", 176));
  EXPECT_EQ(planned->history.back()["assistant"], repeat("丙", 375)) << "375 characters fit their share";
}

TEST_F(CompactionPlanTest, TheShareOfEachTextFollowsTheNumberOfTurnsUpToSixtyFour) {
  struct Case {
    std::size_t range;  // completed turns in the summarised range
    std::size_t chars;  // 24000 / min(range, 64)
  };
  for (const Case& c : {Case{1, 24'000}, Case{10, 2'400}, Case{64, 375}, Case{100, 375}}) {
    SCOPED_TRACE(c.range);
    chat_ = create_id();
    const std::string fits = repeat("文", c.chars);
    // One or two characters over the share: the middle goes.
    const std::string over = repeat("头", c.chars / 2) + repeat("中", c.chars % 2 + 1) + repeat("尾", c.chars / 2);
    numbered_turn(0, over);
    for (std::size_t i = 1; i + 1 < c.range; ++i) numbered_turn(i);
    if (c.range > 1) numbered_turn(c.range - 1, fits);
    // A room of 0 summarises the whole range through its newest turn.
    const auto planned = plan(196'608);
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->turns, c.range);
    ASSERT_EQ(planned->history.size(), std::min<std::size_t>(c.range, 64));
    EXPECT_EQ(planned->history.front()["assistant"], repeat("头", c.chars / 2) + " … " + repeat("尾", c.chars / 2));
    if (c.range > 1) {
      EXPECT_EQ(planned->history.back()["assistant"], fits);
    }
  }
}

TEST_F(CompactionPlanTest, TheSummaryRowGivesThePreviousTextTheRangeStartAndAnUnfinishedAttempt) {
  const std::vector<std::string> ids = turns(40);
  summary_row(ids[5], "旧摘要", "attempt-1");
  const auto planned = plan(196'608);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->previous, "旧摘要");
  EXPECT_EQ(planned->old_through_id, ids[5]);
  EXPECT_EQ(planned->stored_attempt_id, "attempt-1");
  EXPECT_EQ(planned->new_through_id, ids[39]);
  EXPECT_EQ(planned->turns, 34u) << "only the turns after the old through turn";

  // A through turn that no longer exists starts the range at the chat's first turn.
  exec("UPDATE local_agent_context_summary SET through_id='gone'");
  const auto again = plan(196'608);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->old_through_id, "gone");
  EXPECT_EQ(again->turns, 40u);
}

TEST_F(CompactionPlanTest, APoisonedConnectionLockIsReported) {
  turns(1);
  test::poison(connection());
  EXPECT_EQ(test::error_of(plan_compaction(connection(), kWorkspace, chat_, 196'608)),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quarvel
