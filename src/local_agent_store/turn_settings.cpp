/*
 * Converts TurnSettings to and from JSON. parse_turn_settings takes an object keyed by member name
 * or an array in member order, and passes each member to read_member. read_member reads the model
 * and the thinking mode through read_enum and the name tables. parse_turn_settings_text also
 * refuses raw text that repeats a key. The writers map back through model_id_text and
 * thinking_mode_text, so an accepted alias is written out under its canonical name. Refusal texts
 * come from the json_refusals helpers.
 */
#include "local_agent_store/turn_settings.hpp"

#include <array>
#include <utility>

#include "common/json_refusals.hpp"

namespace quarvel {
namespace {

// The type name shown in the refusal when the value is neither an object nor an array.
constexpr std::string_view kStructName = "struct TurnSettings";

// Names accepted on input and what they read as.
constexpr std::array<std::pair<std::string_view, AgentModel>, 3> kModelNames{{
    {"quarvel-lintra", AgentModel::lintra},
    {"quarvel-mordane", AgentModel::mordane},
    {"quarvel-sabrel", AgentModel::sabrel},
}};
// Five names cover three modes. Because "off" and "max" are aliases, reading "off" and writing the
// result gives "low".
constexpr std::array<std::pair<std::string_view, ThinkingMode>, 5> kModeNames{{
    {"low", ThinkingMode::low},
    {"off", ThinkingMode::low},
    {"medium", ThinkingMode::medium},
    {"high", ThinkingMode::high},
    {"max", ThinkingMode::high},
}};

// Lists every accepted name in table order, aliases included. For the model table, "x" gives:
// unknown variant `x`, expected one of `quarvel-lintra`, `quarvel-mordane`, `quarvel-sabrel`.
template <class E, std::size_t N>
std::string unknown_name(std::string_view name, const std::array<std::pair<std::string_view, E>, N>& names) {
  std::string list = "one of ";
  for (std::size_t i = 0; i < N; ++i) list += (i == 0 ? "`" : ", `") + std::string(names[i].first) + "`";
  return "unknown variant `" + std::string(name) + "`, expected " + list;
}

// A name as a string, or as an object whose single key is the name and whose value is null.
template <class E, std::size_t N>
Result<E> read_enum(const Json& value, const std::array<std::pair<std::string_view, E>, N>& names,
                    std::string_view enum_name) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // {} and objects with two keys fail here, before any name lookup.
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    name = value.begin().key();
    // The single key must map to null. {"low": null} reads as low, while {"low": 1} is refused as
    // not a unit.
    if (!value.begin().value().is_null()) return fail(invalid_type(value.begin().value(), "unit"));
  } else {
    return fail(invalid_type(value, "enum " + std::string(enum_name)));
  }
  // The match is exact and case-sensitive. The first table entry that matches wins.
  for (const auto& [accepted, member] : names) {
    if (name == accepted) return member;
  }
  return fail(unknown_name(name, names));
}

// Keys that never appear are never visited, so those members keep the defaults of TurnSettings.
// Any other key is refused with the three accepted names.
Status read_member(TurnSettings& settings, std::string_view key, const Json& value) {
  if (key == "model") {
    auto model = read_enum(value, kModelNames, "AgentModel");
    if (!model) return fail(model.error());
    settings.model = *model;
  } else if (key == "thinkingMode") {
    auto mode = read_enum(value, kModeNames, "ThinkingMode");
    if (!mode) return fail(mode.error());
    settings.thinking_mode = *mode;
  } else if (key == "webSearchEnabled") {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    settings.web_search_enabled = value.get<bool>();
  } else {
    return fail(unknown_field(key, {"model", "thinkingMode", "webSearchEnabled"}));
  }
  return {};
}

}  // namespace

std::string_view model_id_text(AgentModel model) {
  switch (model) {
    case AgentModel::lintra:
      return "quarvel-lintra";
    case AgentModel::mordane:
      return "quarvel-mordane";
    case AgentModel::sabrel:
      return "quarvel-sabrel";
  }
  // These returns after the switches give the default names for a value outside the enumerators.
  return "quarvel-mordane";
}

std::string_view thinking_mode_text(ThinkingMode mode) {
  switch (mode) {
    case ThinkingMode::low:
      return "low";
    case ThinkingMode::medium:
      return "medium";
    case ThinkingMode::high:
      return "high";
  }
  return "medium";
}

Result<TurnSettings> parse_turn_settings(const Json& value) {
  TurnSettings settings;
  if (value.is_object()) {
    // Members are read in the order items() yields them, and the first refusal stops the parse.
    for (const auto& [key, member] : value.items()) {
      if (auto read = read_member(settings, key, member); !read) return fail(read.error());
    }
    return settings;
  }
  if (value.is_array()) {
    // Element i sets the member kOrder[i]. A shorter array keeps the defaults for the rest, so
    // ["quarvel-sabrel"] gives sabrel, medium and no web search.
    static constexpr std::array<std::string_view, 3> kOrder{"model", "thinkingMode", "webSearchEnabled"};
    // An array of four or more elements is refused before any element is read.
    if (value.size() > kOrder.size()) return fail(invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_member(settings, kOrder[i], value[i]); !read) return fail(read.error());
    }
    return settings;
  }
  return fail(invalid_type(value, kStructName));
}

Result<TurnSettings> parse_turn_settings_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  // Syntax errors are reported before duplicates. A repeated key is refused even when both of its
  // values would read correctly.
  if (auto duplicate = find_duplicate_key(text)) return fail(duplicate_field(*duplicate));
  return parse_turn_settings(*value);
}

std::string turn_settings_json_text(const TurnSettings& settings) {
  // OrderedJson keeps insertion order, so the keys always come out as model, thinkingMode,
  // webSearchEnabled. This is what makes equal settings give byte-identical text.
  OrderedJson text;
  text["model"] = model_id_text(settings.model);
  text["thinkingMode"] = thinking_mode_text(settings.thinking_mode);
  text["webSearchEnabled"] = settings.web_search_enabled;
  return write_json(text);
}

Json turn_settings_value(const std::optional<TurnSettings>& settings) {
  // Absent settings give JSON null, not an object of defaults.
  if (!settings) return nullptr;
  return Json{{"model", model_id_text(settings->model)},
              {"thinkingMode", thinking_mode_text(settings->thinking_mode)},
              {"webSearchEnabled", settings->web_search_enabled}};
}

}  // namespace quarvel
