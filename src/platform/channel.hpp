#pragma once
// A per-call channel: the page creates it, passes its id as a command argument
// (a JSON whole number) and receives every message sent through it, in order.
#include <cstdint>
#include <functional>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

using ChannelId = std::uint64_t;
// Delivers one message to the page; fails once the page that made the channel is gone.
using ChannelSink = std::function<Status(ChannelId, const Json&)>;

// The largest id a page can pass without losing precision in JavaScript.
inline constexpr ChannelId kMaxChannelId = (ChannelId{1} << 53) - 1;

class Channel {
 public:
  Channel(ChannelId id, ChannelSink sink) : id_(id), sink_(std::move(sink)) {}

  ChannelId id() const { return id_; }
  Status send(const Json& message) const {
    if (!sink_) return fail("the channel is closed");
    return sink_(id_, message);
  }

 private:
  ChannelId id_;
  ChannelSink sink_;
};

}  // namespace quarvel
