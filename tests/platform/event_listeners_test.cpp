// The page's event subscriptions: who hears an event, and what a subscription must name.
#include "platform/event_listeners.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Each listen returns a distinct id; an event's deliveries hold one entry per listener in
// subscription order, with the handler number as channel and a message carrying the event, that
// listener's id and the payload.
TEST(EventListeners, DeliversToEachListenerOfTheEventUntilItUnlistens) {
  EventListeners listeners;
  const auto first = listeners.listen(Json{{"event", "local-agent-scheduled"}, {"handler", 7}});
  const auto second = listeners.listen(Json{{"event", "local-agent-scheduled"}, {"handler", 9}});
  const auto other = listeners.listen(Json{{"event", "other"}, {"handler", 11}});
  ASSERT_TRUE(first && second && other);
  EXPECT_NE(*first, *second);

  const Json payload{{"workspaceId", "w"}, {"chatId", "c"}};
  auto deliveries = listeners.deliveries("local-agent-scheduled", payload);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].channel, 7u);
  EXPECT_EQ(deliveries[0].message, (Json{{"event", "local-agent-scheduled"}, {"id", *first}, {"payload", payload}}));
  EXPECT_EQ(deliveries[1].channel, 9u);

  // Unlistening needs the matching event; an unknown id is no error.
  ASSERT_TRUE(listeners.unlisten(Json{{"event", "other"}, {"eventId", *first}}));
  EXPECT_EQ(listeners.deliveries("local-agent-scheduled", payload).size(), 2u);
  ASSERT_TRUE(listeners.unlisten(Json{{"event", "local-agent-scheduled"}, {"eventId", *first}}));
  // An id that was never handed out is also accepted.
  ASSERT_TRUE(listeners.unlisten(Json{{"event", "local-agent-scheduled"}, {"eventId", 999}}));
  deliveries = listeners.deliveries("local-agent-scheduled", payload);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].channel, 9u);

  // clear drops every subscription, whatever its event.
  listeners.clear();
  EXPECT_TRUE(listeners.deliveries("other", nullptr).empty());
}

// A subscription must be an object with a non-empty event name free of spaces and a handler that
// is a non-negative integer below 2^53; 2^53 - 1 and a name with slash, colon, underscore, hyphen
// and digit pass.
TEST(EventListeners, RefusesSubscriptionsThatDoNotNameAnEventAndAChannel) {
  EventListeners listeners;
  const Json bad[] = {
      Json::array(),
      Json{{"handler", 1}},
      Json{{"event", ""}, {"handler", 1}},
      Json{{"event", "a b"}, {"handler", 1}},
      Json{{"event", "a"}, {"handler", -1}},
      Json{{"event", "a"}, {"handler", 1.5}},
      Json{{"event", "a"}, {"handler", "1"}},
      Json{{"event", "a"}, {"handler", (std::uint64_t{1} << 53)}},
  };
  for (const auto& args : bad) EXPECT_FALSE(listeners.listen(args)) << args.dump();
  EXPECT_TRUE(listeners.listen(Json{{"event", "Ns/with:all_kinds-1"}, {"handler", (std::uint64_t{1} << 53) - 1}}));
  // An unlisten that names no eventId is refused.
  EXPECT_FALSE(listeners.unlisten(Json{{"event", "a"}}));
}

}  // namespace
}  // namespace quarvel
