#pragma once
// A per-call channel: the page creates it, passes its id as a command argument
// (a JSON whole number) and receives every message sent through it, in order.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

using ChannelId = std::uint64_t;
// Delivers one message, a complete JSON text, to the page; fails once the page that made
// the channel is gone.
using ChannelSink = std::function<Status(ChannelId, std::string_view json_text)>;

// The largest id a page can pass without losing precision in JavaScript.
inline constexpr ChannelId kMaxChannelId = (ChannelId{1} << 53) - 1;

class Channel {
 public:
  Channel(ChannelId id, ChannelSink sink) : id_(id), sink_(std::move(sink)) {}

  ChannelId id() const { return id_; }
  // The message written as compact JSON (object members in byte order of their keys).
  Status send(const Json& message) const { return send_json_text(write_json(message)); }
  // A message the caller wrote itself, for records whose member order is fixed. It must be
  // one complete JSON text: the page evaluates it as it comes.
  Status send_json_text(std::string_view json_text) const {
    if (!sink_) return fail("the channel is closed");
    return sink_(id_, json_text);
  }

 private:
  ChannelId id_;
  ChannelSink sink_;
};

}  // namespace quarvel
