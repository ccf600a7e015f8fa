// The one-shot reply: exactly one answer reaches the page, and a dropped call still answers.
#include "platform/reply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/call_harness.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

// Copies of one Reply share a single answered state: the copy that answers first wins, and every
// later resolve or reject on any copy returns false and sends nothing, so the capture counts
// exactly one answer, the first.
TEST(Reply, OnlyTheFirstAnswerCountsAcrossCopies) {
  test::CallCapture capture;
  Reply reply = capture.reply();
  Reply copy = reply;
  EXPECT_TRUE(copy.resolve(Json{{"n", 1}}));
  EXPECT_FALSE(reply.resolve(Json(2)));
  EXPECT_FALSE(reply.reject(Json("late")));
  EXPECT_TRUE(reply.answered());
  EXPECT_EQ(capture.answers(), 1);
  EXPECT_EQ(test::resolved_json(capture.wait()), (Json{{"n", 1}}));
}

// Even-numbered threads resolve and odd-numbered ones reject the same Reply at once; the atomic
// counts calls that returned true, and both it and the capture must show exactly one winner.
TEST(Reply, RacingAnswersDeliverExactlyOne) {
  test::CallCapture capture;
  Reply reply = capture.reply();
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0 ? reply.resolve(Json(i)) : reply.reject(Json(i))) ++winners;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(capture.answers(), 1);
}

// The dropped-reply rejection comes only when the last copy goes: the inner copy's end sends
// nothing because `reply` still holds on, and the outer scope's end sends the one rejection.
TEST(Reply, DroppingTheLastCopyUnansweredRejectsOnce) {
  test::CallCapture capture;
  {
    Reply reply = capture.reply();
    {
      Reply copy = reply;
    }
    EXPECT_EQ(capture.answers(), 0) << "a copy going away must not answer while another remains";
  }
  EXPECT_EQ(test::rejected_value(capture.wait()), Json(std::string(test::texts::kReplyDropped)));
  EXPECT_EQ(capture.answers(), 1);

  test::CallCapture answered;
  { answered.reply().resolve(Json(nullptr)); }
  EXPECT_EQ(answered.answers(), 1) << "an answered reply sends nothing more when dropped";
}

// The bytes include a zero and 0xff, so equality shows they arrive through the bytes form of the
// answer, untouched by any JSON text form.
TEST(Reply, CarriesRawBytesUnchanged) {
  test::CallCapture capture;
  std::vector<std::uint8_t> bytes{0x00, 0xff, 0x7b, 0x0a};
  capture.reply().resolve(RawBytes{bytes});
  auto outcome = capture.wait();
  ASSERT_TRUE(outcome.has_value());
  const auto* answer = std::get_if<Answer>(&*outcome);
  ASSERT_NE(answer, nullptr);
  ASSERT_TRUE(answer->is_bytes());
  EXPECT_EQ(answer->bytes().bytes, bytes);
}

}  // namespace
}  // namespace quarvel
