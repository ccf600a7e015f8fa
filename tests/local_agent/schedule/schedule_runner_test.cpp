// The parts of a scheduled run that need no gateway: its request body and the end of its turn
// when the database refuses it at first.
#include "local_agent/schedule/schedule_runner.hpp"

#include <gtest/gtest.h>

#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kNoPauses[] = {0ms, 0ms, 0ms};

TEST(ScheduledRun, TheBodyHoldsTheSystemTextAndThePromptOnly) {
  EXPECT_EQ(write_json(scheduled_request_body("  复习\n单词 ")),
            R"({"messages":[{"content":"你是Quarvel学习助手。现在执行的是用户确认过的一个定时文字任务，直接给出他可以阅读的内容。这次运行没有文件、终端和外部操作的工具。","role":"system"},{"content":"  复习\n单词 ","role":"user"}],"model":"quarvel-sabrel","stream":true,"stream_options":{"include_usage":true}})");
}

class ScheduledTurnEnd : public ChatStoreTest {};

// The database refuses the end of the turn twice (a busy file, say); the third try stores it.
TEST_F(ScheduledTurnEnd, AFailedEndIsTriedAgainUntilStored) {
  const std::string chat = create_id();
  const std::string turn = begin(chat);
  int refusals = 2;
  int calls = 0;
  auto finished = finish_with_retries(
      [&]() -> Status {
        ++calls;
        if (refusals-- > 0) return fail("database is locked");
        return finish_turn(connection(), clock_, kWorkspace, chat, turn, "completed", std::nullopt);
      },
      kNoPauses);
  EXPECT_TRUE(finished) << finished.error();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rows("SELECT status FROM local_agent_turns WHERE id='" + turn + "'"), std::vector<std::string>{"completed"});
}

TEST_F(ScheduledTurnEnd, FourFailuresGiveUpWithTheLastText) {
  int calls = 0;
  auto finished = finish_with_retries(
      [&]() -> Status {
        ++calls;
        return fail("disk I/O error " + std::to_string(calls));
      },
      kNoPauses);
  EXPECT_EQ(test::error_of(finished), "disk I/O error 4");
  EXPECT_EQ(calls, 4);
}

TEST_F(ScheduledTurnEnd, ATurnThatNoLongerRunsIsNotTriedAgain) {
  const std::string chat = create_id();
  const std::string turn = begin(chat);
  must(finish_turn(connection(), clock_, kWorkspace, chat, turn, "failed", std::string("x")));
  int calls = 0;
  auto finished = finish_with_retries(
      [&] {
        ++calls;
        return finish_turn(connection(), clock_, kWorkspace, chat, turn, "completed", std::nullopt);
      },
      kNoPauses);
  EXPECT_EQ(test::error_of(finished), "这次回答已经结束或不属于当前对话");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quarvel::test
