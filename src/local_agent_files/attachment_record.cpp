/*
 * Converts an attachment Record to and from the text of its metadata.json file, and builds the
 * JSON value returned to callers. Writing builds the text by hand in a fixed member order. Reading
 * parses with duplicate keys refused and checks only the presence and type of each member.
 */
#include "local_agent_files/attachment_record.hpp"

namespace quarvel {
namespace {

// The returned pointer points into the object, so it is valid only while the object lives; it is
// null for a missing or non-string member.
const std::string* string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::string write_record_text(const Record& record) {
  // The text is built by hand so the member order and the absence of white space stay fixed
  // whatever Json does with key order.
  std::string text = "{\"id\":";
  append_json_string(text, record.id);
  text += ",\"name\":";
  append_json_string(text, record.name);
  text += ",\"mimeType\":";
  append_json_string(text, record.mime_type);
  text += ",\"size\":" + std::to_string(record.size) + ",\"kind\":";
  append_json_string(text, record.kind);
  text += '}';
  return text;
}

std::optional<Record> parse_record_text(std::string_view text) {
  // A second "id" or any other repeated key fails at parsing, before any member is read.
  auto value = parse_json(text, JsonReadOptions{.allow_duplicate_keys = false});
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* id = string_member(*value, "id");
  const std::string* name = string_member(*value, "name");
  const std::string* mime_type = string_member(*value, "mimeType");
  const std::string* kind = string_member(*value, "kind");
  const auto size = value->find("size");
  if (id == nullptr || name == nullptr || mime_type == nullptr || kind == nullptr || size == value->end()) {
    return std::nullopt;
  }
  // A negative or non-whole "size", such as -1, refuses the record.
  const auto bytes = non_negative_integer(*size);
  if (!bytes) return std::nullopt;
  // The strings are copied out because the parsed value is destroyed when the function returns.
  return Record{*id, *name, *mime_type, *bytes, *kind};
}

Json attachment_record_json(const Record& record) {
  return Json{{"id", record.id},
              {"kind", record.kind},
              {"mimeType", record.mime_type},
              {"name", record.name},
              {"size", record.size}};
}

}  // namespace quarvel
