/*
 * Reads the gateway's "web_activity" report from a stream chunk into a tool event. Only the first
 * choice is read, and its activity must name web_search or web_fetch with a UUID id. An activity
 * without output becomes a "started" event. One with output is finished by search_event or
 * fetch_event, both of which pass the gateway's sources through check_web_source.
 */
#include "local_agent/turn/web_activity.hpp"

#include <string>

#include "common/ids.hpp"
#include "local_agent/turn/web_source.hpp"

namespace quarvel {
namespace {

// Returns a pointer into the object, or null when the value is not an object or lacks the key;
// callers check the member's type themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

ToolEvent search_event(ToolEvent event, const Json& output) {
  const Json* error = member(output, "error");
  // A string "error" fails the search with a fixed text rather than the gateway's own.
  if (error && error->is_string()) {
    event.status = "failed";
    event.result = Json{{"error", web_text::kSearchNotDone}};
    return event;
  }
  Json sources = Json::array();
  const Json* results = member(output, "results");
  if (results && results->is_array()) {
    for (const Json& item : *results) {
      // Dropped sources take no place: with 8 results where only the second fails, items 1 and 3
      // to 6 fill the five places and the loop stops at item 7.
      if (sources.size() == kMaxSearchSources) break;
      if (auto source = check_web_source(item)) sources.push_back(std::move(*source));
    }
  }
  event.status = "completed";
  event.result = Json{{"results", std::move(sources)}};
  return event;
}

ToolEvent fetch_event(ToolEvent event, const Json& output) {
  Json result = check_web_source(output).value_or(Json::object());
  const Json* success = member(output, "success");
  // The page counts as read only when "success" is the boolean true; a source that fails its check
  // leaves only "success" and, when unread, "error".
  const bool done = success && success->is_boolean() && success->get<bool>();
  result["success"] = done;
  if (!done) result["error"] = web_text::kPageNotRead;
  event.status = done ? "completed" : "failed";
  event.result = std::move(result);
  return event;
}

}  // namespace

std::optional<ToolEvent> read_web_activity(const Json& chunk) {
  const Json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* activity = member((*choices)[0], "web_activity");
  if (!activity || !activity->is_object()) return std::nullopt;

  const Json* name = member(*activity, "toolName");
  if (!name || !name->is_string()) return std::nullopt;
  const std::string& tool = name->get_ref<const std::string&>();
  if (tool != "web_search" && tool != "web_fetch") return std::nullopt;
  const Json* id = member(*activity, "id");
  if (!id || !id->is_string()) return std::nullopt;
  // The canonical text of the id, not the raw string, becomes the operation id.
  auto operation_id = canonical_uuid_text(id->get_ref<const std::string&>());
  if (!operation_id) return std::nullopt;

  ToolEvent event{tool, std::move(*operation_id), "started", std::nullopt};
  const Json* output = member(*activity, "output");
  if (!output || output->is_null()) return event;
  return tool == "web_search" ? search_event(std::move(event), *output) : fetch_event(std::move(event), *output);
}

}  // namespace quarvel
