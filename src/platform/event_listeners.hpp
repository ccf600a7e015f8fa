#pragma once
// The page's subscriptions to window events: each names an event and the channel
// its deliveries go to. A new page starts with none.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/channel.hpp"

namespace quarvel {

using ListenerId = std::uint64_t;

// The shell's own commands through which the page subscribes and unsubscribes.
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";

// Event names are non-empty and use letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

class EventListeners {
 public:
  struct Delivery {
    ChannelId channel;
    Json message;  // {"event":NAME,"id":LISTENER,"payload":VALUE}
  };

  // args {"event":NAME,"handler":CHANNEL}; answers the new listener's id.
  Result<ListenerId> listen(const Json& args);
  // args {"event":NAME,"eventId":ID}; removing an unknown listener is no error.
  Status unlisten(const Json& args);
  // One delivery per listener of `event`, in the order they subscribed.
  std::vector<Delivery> deliveries(std::string_view event, const Json& payload) const;
  void clear() { listeners_.clear(); }

 private:
  struct Listener {
    std::string event;
    ChannelId channel;
  };
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_id_ = 1;
};

}  // namespace quarvel
