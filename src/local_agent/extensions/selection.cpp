/*
 * Reads a message's "extensions" argument into a Selection, in either an object form or a
 * positional array form, with error texts from the JSON refusal helpers. Both forms pass their
 * members through the same server-id and skill-name readers, so null, string and list values are
 * handled alike in each.
 */
#include "local_agent/extensions/selection.hpp"

#include <algorithm>

#include "common/json_refusals.hpp"

namespace quarvel {
namespace {

Result<std::optional<std::string>> read_server_id(const Json& value) {
  // null means no server, and is accepted rather than refused as a wrong type.
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return fail(invalid_type(value, "a string or null"));
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::vector<std::string>> read_skill_names(const Json& value) {
  std::vector<std::string> names;
  // Keeps the first occurrence of each name: ["a", "b", "a"] gives ["a", "b"].
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  if (value.is_string()) {
    // A single string is read as a one-name list.
    add(value.get<std::string>());
  } else if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
    for (const auto& name : value) add(name.get<std::string>());
  } else if (!value.is_null()) {
    // null falls through to an empty list; any other value gets this fixed text.
    return fail("data did not match any variant of untagged enum Names");
  }
  return names;
}

}  // namespace

Result<std::optional<Selection>> read_selection(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<Selection>{};
  Selection selection;
  if (value->is_array()) {
    // e.g. [null, [], "x"] has three elements and is refused, while [] gives an empty Selection
    // rather than no selection.
    if (value->size() > 2) return fail(invalid_length(value->size(), "fewer elements in array"));
    if (value->size() >= 1) {
      auto server = read_server_id((*value)[0]);
      if (!server) return fail(std::move(server.error()));
      selection.server_id = std::move(*server);
    }
    if (value->size() == 2) {
      auto names = read_skill_names((*value)[1]);
      if (!names) return fail(std::move(names.error()));
      selection.skill_names = std::move(*names);
    }
    return std::optional<Selection>(std::move(selection));
  }
  if (!value->is_object()) return fail(invalid_type(*value, "struct Selection"));
  // Records that one spelling was read, so an object holding both "skillNames" and "skillName" is
  // refused as a duplicate.
  bool names_seen = false;
  for (const auto& [key, member] : value->items()) {
    if (key == "serverId") {
      auto server = read_server_id(member);
      if (!server) return fail(std::move(server.error()));
      selection.server_id = std::move(*server);
    } else if (key == "skillNames" || key == "skillName") {
      if (names_seen) return fail(duplicate_field("skillNames"));
      names_seen = true;
      auto names = read_skill_names(member);
      if (!names) return fail(std::move(names.error()));
      selection.skill_names = std::move(*names);
    } else {
      // Any other key refuses the whole object, even when the known members are valid.
      return fail(unknown_field(key, {"serverId", "skillNames"}));
    }
  }
  return std::optional<Selection>(std::move(selection));
}

}  // namespace quarvel
