/*
 * Checks BoundedQueue as a fixed-capacity FIFO shared between threads. try_push refuses once
 * capacity is reached. close refuses further pushes but leaves queued items to be popped. pop
 * blocks until an item, a close or a stop arrives, and a requested stop makes it return nullopt
 * even while items remain. The last test drives four producers against one consumer through a
 * 16-slot queue, so producers must retry refused pushes until room appears.
 */
#include "common/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesWhenFull) {
  BoundedQueue<std::string> queue(16);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(queue.try_push("text " + std::to_string(i)));
  EXPECT_FALSE(queue.try_push("the 17th"));
  EXPECT_EQ(queue.size(), 16u);
  // Popping the oldest of the 16 frees exactly one slot, so the next push fits and the one after
  // it is refused again.
  EXPECT_EQ(queue.try_pop(), "text 0");  // oldest first
  EXPECT_TRUE(queue.try_push("fits again"));
  EXPECT_FALSE(queue.try_push("full again"));
}

TEST(BoundedQueue, ClosingRefusesPushesButKeepsWhatIsQueued) {
  BoundedQueue<int> queue(4);
  ASSERT_TRUE(queue.try_push(1));
  ASSERT_TRUE(queue.try_push(2));
  queue.close();
  // A second close is accepted and changes nothing further.
  queue.close();
  EXPECT_TRUE(queue.closed());
  EXPECT_FALSE(queue.try_push(3));
  std::stop_source stop;
  EXPECT_EQ(queue.pop(stop.get_token()), 1);
  EXPECT_EQ(queue.pop(stop.get_token()), 2);
  EXPECT_EQ(queue.pop(stop.get_token()), std::nullopt);  // closed and empty: no wait
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, APopWakesOnPushCloseAndStop) {
  BoundedQueue<int> queue(4);
  std::stop_source stop;
  {
    std::jthread pusher([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(queue.try_push(5));
    });
    EXPECT_EQ(queue.pop(stop.get_token()), 5);
  }
  {
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    // Only the stop can end this wait, because the queue stays empty and open.
    EXPECT_EQ(queue.pop(stop.get_token()), std::nullopt);
  }
  BoundedQueue<int> other(4);
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    other.close();
  });
  // A default-constructed stop_token can never be stopped, so here only the close ends the wait.
  EXPECT_EQ(other.pop(std::stop_token()), std::nullopt);
}

TEST(BoundedQueue, AStopWinsOverQueuedItems) {
  BoundedQueue<int> queue(4);
  ASSERT_TRUE(queue.try_push(1));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(queue.pop(stop.get_token()), std::nullopt);
  // The stop is looked at before the queue, and the item that was not handed out stays queued.
  EXPECT_EQ(queue.size(), 1u);
}

TEST(BoundedQueue, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kEach = 1000;
  BoundedQueue<int> queue(16);
  std::stop_source stop;
  std::set<int> received;
  std::jthread consumer([&] {
    while (auto item = queue.pop(stop.get_token())) received.insert(*item);
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        const auto give_up = test::in();
        for (int i = 0; i < kEach; ++i) {
          // A full queue refuses the push, so the producer yields and retries until the consumer
          // makes room or the test::in() limit passes.
          while (!queue.try_push(p * kEach + i)) {
            if (std::chrono::steady_clock::now() > give_up) return;
            std::this_thread::yield();
          }
        }
      });
    }
  }
  queue.close();  // the consumer drains what is left, then stops
  consumer.join();
  // Each value p * 1000 + i is distinct, so the set holds 4 * 1000 = 4000 entries only if every
  // pushed value reached the consumer.
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
}

}  // namespace
}  // namespace quarvel
