/*
 * Turns tool results into small JSON entries for later turns. Each builder reads text members with
 * text_member, cuts them with cut_text, and returns none when the one member it requires is
 * missing or invalid. Optional members are left out of the entry, not set to null.
 * file_history_entry reuses compact_file_entry, and every entry except the file record also
 * carries the tool's name.
 */
#include "local_agent/tools/history_entries.hpp"

#include "common/json_members.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

// Used both for item ids and for goal planIds, so a 129-byte id is rejected in both places.
constexpr std::size_t kMaxItemIdBytes = 128;

void put_cut(Json& entry, std::string_view key, const Json& source, std::string_view source_key, std::size_t limit) {
  // A missing or non-text source member leaves the key out of the entry entirely.
  if (const std::string* text = text_member(source, source_key)) entry[std::string(key)] = cut_text(*text, limit);
}

}  // namespace

std::optional<std::string> valid_item_id(const Json& value) {
  const std::string* id = text_member(value, "id");
  // An empty id and an id over 128 bytes are both rejected.
  if (id == nullptr || id->empty() || id->size() > kMaxItemIdBytes) return std::nullopt;
  return *id;
}

std::optional<Json> compact_file_entry(const Json& record) {
  auto id = valid_item_id(record);
  if (!id) return std::nullopt;
  Json entry{{"id", std::move(*id)}};
  put_cut(entry, "kind", record, "kind", 32);
  put_cut(entry, "mimeType", record, "mimeType", 128);
  put_cut(entry, "name", record, "name", 512);
  if (const Json* size = find_member(record, "size")) {
    // A size that is not a non-negative integer, such as -1 or text, is left out.
    if (auto bytes = non_negative_integer(*size)) entry["size"] = *bytes;
  }
  return entry;
}

std::optional<Json> path_history_entry(std::string_view name, const Json& result) {
  const std::string* path = text_member(result, "path");
  if (path == nullptr) return std::nullopt;
  // The path is cut to 2048 bytes. location and projectId are optional and cut to 128 bytes each.
  Json entry{{"name", std::string(name)}, {"path", cut_text(*path, 2048)}};
  put_cut(entry, "location", result, "location", 128);
  put_cut(entry, "projectId", result, "projectId", 128);
  return entry;
}

std::optional<Json> goal_history_entry(std::string_view name, const Json& result) {
  const std::string* plan = text_member(result, "planId");
  // planId has the same 1 to 128 byte limits as valid_item_id, but it is checked here by hand.
  if (plan == nullptr || plan->empty() || plan->size() > kMaxItemIdBytes) return std::nullopt;
  Json goal{{"planId", *plan}};
  put_cut(goal, "title", result, "title", 256);
  if (const Json* version = find_member(result, "currentVersion")) {
    if (auto number = non_negative_integer(*version)) goal["currentVersion"] = *number;
  }
  return Json{{"goal", std::move(goal)}, {"name", std::string(name)}};
}

std::optional<Json> named_history_entry(std::string_view name, const Json& result, std::string_view key,
                                        std::size_t limit) {
  const std::string* named = text_member(result, "name");
  if (named == nullptr) return std::nullopt;
  // Example: skill_entry passes key "skillName" and limit 64, so a 70-byte skill name is stored as
  // its first 64 bytes.
  return Json{{std::string(key), cut_text(*named, limit)}, {"name", std::string(name)}};
}

std::optional<Json> file_history_entry(std::string_view name, const Json& result) {
  auto file = compact_file_entry(result);
  if (!file) return std::nullopt;
  return Json{{"file", std::move(*file)}, {"name", std::string(name)}};
}

}  // namespace quarvel
