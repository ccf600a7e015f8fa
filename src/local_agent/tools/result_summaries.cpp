/*
 * Builds the small display values for a tool event's compact summary. Every function checks the
 * JSON shape before reading and returns an empty vector, null or an empty result when the shape is
 * not what it expects. The list functions look at no more than the first six elements and cut each
 * text to a fixed number of characters.
 */
#include "local_agent/tools/result_summaries.hpp"

#include <algorithm>

#include "common/json_members.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

// The limit counts elements looked at, not names produced: 10 elements whose first six give
// nothing yield an empty list.
constexpr std::size_t kSummaryEntries = 6;
constexpr std::size_t kEntryNameChars = 96;
constexpr std::size_t kLocationPathChars = 160;

}  // namespace

// A string "title" is preferred over a string "name". Elements that are not objects, or that have
// neither member, are skipped but still count toward the limit of six.
std::vector<std::string> entry_names(const Json& result, std::string_view name) {
  std::vector<std::string> names;
  if (!result.is_object()) return names;
  auto found = result.find(name);
  if (found == result.end() || !found->is_array()) return names;
  const std::size_t count = std::min(found->size(), kSummaryEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& element = (*found)[i];
    const std::string* text = text_member(element, "title");
    if (text == nullptr) text = text_member(element, "name");
    if (text != nullptr) names.emplace_back(prefix_chars(*text, kEntryNameChars));
  }
  return names;
}

std::vector<std::string> result_locations(const Json& results) {
  std::vector<std::string> locations;
  if (!results.is_array()) return locations;
  const std::size_t count = std::min(results.size(), kSummaryEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& element = results[i];
    const std::string* path =
        element.is_string() ? &element.get_ref<const std::string&>() : text_member(element, "path");
    // An empty string element is skipped. An object's empty "path" is kept, giving "" or, with a
    // line, something like ":3".
    if (path == nullptr || (element.is_string() && path->empty())) continue;
    std::string location(prefix_chars(*path, kLocationPathChars));
    if (element.is_object()) {
      if (auto line = element.find("line"); line != element.end()) {
        // Example: {"path":"src/a.cpp","line":12} gives "src/a.cpp:12". A negative or non-integer
        // line leaves the path bare.
        if (auto number = non_negative_integer(*line)) location += ':' + std::to_string(*number);
      }
    }
    locations.push_back(std::move(location));
  }
  return locations;
}

Json pick_members(const Json& value, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  // Every key is present in the output, so a missing member appears as null rather than being left
  // out.
  for (std::string_view key : keys) out[std::string(key)] = member_or_null(value, key);
  return out;
}

Json array_length(const Json& value) { return value.is_array() ? Json(value.size()) : Json(nullptr); }

Json text_array(std::vector<std::string> texts) {
  Json out = Json::array();
  for (std::string& text : texts) out.push_back(std::move(text));
  return out;
}

// The pointer refers into body, so it stays usable only while body's messages array is not changed
// or reallocated.
Json* first_message_content(Json& body) {
  if (!body.is_object()) return nullptr;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return nullptr;
  Json& first = (*messages)[0];
  if (!first.is_object()) return nullptr;
  auto content = first.find("content");
  return content == first.end() ? nullptr : &*content;
}

}  // namespace quarvel
