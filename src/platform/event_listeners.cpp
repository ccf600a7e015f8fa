/*
 * Parses the page's listen and unlisten arguments and keeps listeners in a map keyed by id. Ids
 * come from a counter starting at 1 and are not handed out twice, so map order is subscription
 * order, which deliveries follows.
 */
#include "platform/event_listeners.hpp"

namespace quarvel {
namespace {

Result<std::string> event_name(const Json& args) {
  auto event = args.find("event");
  // get_ref checks the name in place; it is copied only after it passed.
  if (event == args.end() || !event->is_string() || !is_valid_event_name(event->get_ref<const std::string&>())) {
    return fail("\"event\" must be a non-empty name of letters, digits, '-', '/', ':' and '_'");
  }
  return event->get<std::string>();
}

// A JSON whole number in the page's safe-integer range.
std::optional<std::uint64_t> whole_number(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  // A negative integer is refused before get<std::uint64_t>, which would otherwise turn it into a
  // huge unsigned value.
  if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  // The same upper bound applies to "handler" and to "eventId".
  if (value > kMaxChannelId) return std::nullopt;
  return value;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Only ASCII ranges pass, so any byte of a multi-byte UTF-8 character fails the name.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<ListenerId> EventListeners::listen(const Json& args) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto event = event_name(args);
  if (!event) return fail(event.error());
  auto channel = whole_number(args, "handler");
  if (!channel) return fail("\"handler\" must be a channel id");
  // The id is taken only after both arguments passed, so a refused call uses up no id.
  const ListenerId id = next_id_++;
  listeners_.emplace(id, Listener{std::move(*event), *channel});
  return id;
}

Status EventListeners::unlisten(const Json& args) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto event = event_name(args);
  if (!event) return fail(event.error());
  auto id = whole_number(args, "eventId");
  if (!id) return fail("\"eventId\" must be a listener id");
  auto found = listeners_.find(*id);
  // The listener is removed only when its event matches too; a wrong name or unknown id changes
  // nothing and still succeeds.
  if (found != listeners_.end() && found->second.event == *event) listeners_.erase(found);
  return {};
}

std::vector<EventListeners::Delivery> EventListeners::deliveries(std::string_view event, const Json& payload) const {
  std::vector<Delivery> out;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    // Each message carries the listener's own event and id with a copy of the payload.
    out.push_back(Delivery{listener.channel, Json{{"event", listener.event}, {"id", id}, {"payload", payload}}});
  }
  return out;
}

}  // namespace quarvel
