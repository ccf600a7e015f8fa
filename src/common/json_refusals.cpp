#include "common/json_refusals.hpp"

#include <set>
#include <vector>

namespace quarvel {
namespace {

std::string backquoted_list(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 2) return "`" + std::string(*names.begin()) + "` or `" + std::string(*(names.begin() + 1)) + "`";
  out = "one of ";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(name) + "`";
  }
  return out;
}

}  // namespace

std::string unexpected_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected_value(value) + ", expected " + std::string(expected);
}

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> expected) {
  return "unknown field `" + std::string(key) + "`, expected " + backquoted_list(expected);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::optional<std::string> find_duplicate_key(std::string_view text) {
  std::vector<std::set<std::string>> open;  // the keys seen in each open object or array
  std::optional<std::string> duplicate;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      open.emplace_back();
    } else if (event == E::object_end || event == E::array_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !duplicate && !open.empty() && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open.back().insert(key).second) duplicate = key;
    }
    return true;
  };
  // Only the walk matters here; the value itself is dropped.
  const Json walked = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false,
                                  /*ignore_comments=*/false);
  static_cast<void>(walked);
  return duplicate;
}

}  // namespace quarvel
