#pragma once
// The compact entries that tell the model, in later turns, what a completed tool call
// changed: a path, a goal, a skill, a memory topic or a written note. Members are cut to
// fixed sizes; a result without what an entry needs gives none. Pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

// The "id" member of an object when it is a text of 1 to 128 bytes.
std::optional<std::string> valid_item_id(const Json& value);

// {id, kind, mimeType, name, size} of a record-like object, each cut to its size; none
// without a valid id.
std::optional<Json> compact_file_entry(const Json& record);

// {location, name, path, projectId}: needs a text "path".
std::optional<Json> path_history_entry(std::string_view name, const Json& result);
// {goal: {currentVersion, planId, title}, name}: needs a "planId" of 1 to 128 bytes.
std::optional<Json> goal_history_entry(std::string_view name, const Json& result);
// {<key>: the result's "name" cut to `limit` bytes, name}: needs a text "name".
std::optional<Json> named_history_entry(std::string_view name, const Json& result, std::string_view key,
                                        std::size_t limit);
// {file: the compact file entry of the result, name}.
std::optional<Json> file_history_entry(std::string_view name, const Json& result);

}  // namespace quarvel
