/*
 * Checks the two halves of download progress reporting. `progress_message` turns received and
 * total bytes into a whole percent, at most 99, or null when the total is missing or zero.
 * `DownloadProgress` is driven by a `ManualClock` and hands a message to its callback at most once
 * every 200 ms.
 */
#include "updates/download_progress.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(DownloadProgress, MessageIsAWholePercentCappedAt99OrNull) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    Json expected;
  };
  // Worked rows: 10 * 100 / 1000 gives 1. For kMax / 2, the product saturates to kMax, and kMax /
  // (kMax / 100) is 100, which is capped to 99.
  for (const auto& row : std::vector<Row>{{0, 1000, 0},
                                          {9, 1000, 0},
                                          {10, 1000, 1},
                                          {999, 1000, 99},
                                          {1000, 1000, 99},
                                          {5000, 1000, 99},
                                          {kMax, kMax, 1},  // received * 100 saturates first
                                          {kMax / 2, kMax / 100, 99},
                                          {5, std::nullopt, nullptr},
                                          {5, 0, nullptr}}) {
    EXPECT_EQ(progress_message(row.received, row.total), row.expected) << row.received;
  }
}

TEST(DownloadProgress, AtMostOneMessagePer200Milliseconds) {
  ManualClock clock;
  std::vector<Json> sent;
  DownloadProgress progress(clock, [&](const Json& message) { sent.push_back(message); });

  // Received bytes add up across calls: 200 by 199 ms, and 300 at 200 ms, which sends 30.
  progress.on_chunk(100, 1000);  // at the start
  clock.advance(199ms);
  progress.on_chunk(100, 1000);
  EXPECT_TRUE(sent.empty()) << "nothing within the first 200 ms";

  clock.advance(1ms);
  progress.on_chunk(100, 1000);  // 200 ms after the start
  for (int i = 0; i < 50; ++i) {
    clock.advance(3ms);
    // These chunks bring received to 350 at 350 ms, only 150 ms after the report, so nothing is
    // sent.
    progress.on_chunk(1, 1000);  // 150 ms of small chunks
  }
  clock.advance(50ms);
  // Received reaches 800 of 1000 at 400 ms, so 80 is sent.
  progress.on_chunk(450, 1000);  // 200 ms after the last report
  EXPECT_EQ(sent, (std::vector<Json>{30, 80}));

  clock.advance(10s);
  // An unknown total sends null even though bytes keep arriving.
  progress.on_chunk(1, std::nullopt);
  EXPECT_EQ(sent.back(), nullptr);
}

}  // namespace
}  // namespace quarvel
