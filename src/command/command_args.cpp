/*
 * Checks a command's JSON arguments by kind before converting them, so each getter returns either
 * a value of the expected C++ type or a text built by invalid. Every typed getter goes through
 * read or read_optional, which call lookup. lookup finds the key, settles missing or null by
 * whether the argument is required, and asks mismatch whether the value fits the Kind. The
 * conversion runs only after that check passes.
 */
#include "command/command_args.hpp"

#include <limits>

namespace quarvel {
namespace {

// Names a value's JSON type for error texts: 3 gives "a whole number" and 3.5 "a fractional
// number"; signed and unsigned integers read alike.
std::string_view found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_float:
      return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "a whole number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, const Json& args, ChannelSink channels)
    : command_(command), args_(args), channels_(std::move(channels)) {}

const Json* CommandArgs::find(std::string_view key) const {
  // Arguments that are an array, a string or null have no keys, so every lookup on them reports
  // the key as missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// For key "id", command "open" and problem "missing required key" this gives "invalid args `id`
// for command `open`: missing required key".
std::string CommandArgs::invalid(std::string_view key, std::string_view problem) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(problem);
}

// Returns why the value does not fit kind, or nullopt when it does.
std::optional<std::string> CommandArgs::mismatch(const Json& value, Kind kind) const {
  auto expected = [&](std::string_view what) {
    return std::optional<std::string>("expected " + std::string(what) + ", found " + std::string(found(value)));
  };
  switch (kind) {
    case Kind::text:
      if (!value.is_string()) return expected("a string");
      break;
    case Kind::integer:
      // An unsigned value above INT64_MAX, such as 9223372036854775808, cannot be held by
      // std::int64_t, so it gets its own range message before the type test.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::optional<std::string>("the number is out of range");
      }
      // Fractional numbers fail here, so 1.0 is refused.
      if (!value.is_number_integer()) return expected("a whole number");
      break;
    case Kind::unsigned_integer:
      // A negative number fails with the type message.
      if (!value.is_number_unsigned()) return expected("a whole number of 0 or more");
      break;
    case Kind::boolean:
      if (!value.is_boolean()) return expected("a boolean");
      break;
    case Kind::object:
      if (!value.is_object()) return expected("an object");
      break;
    case Kind::list:
      if (!value.is_array()) return expected("a list");
      break;
    case Kind::text_list:
      if (!value.is_array()) return expected("a list of strings");
      // Every element is checked so the later conversion to a vector of strings meets only
      // strings; for ["a", 2] the text ends "found a whole number in it". An empty list passes.
      for (const auto& item : value) {
        if (!item.is_string()) return std::optional<std::string>("expected a list of strings, found " +
                                                                 std::string(found(item)) + " in it");
      }
      break;
    case Kind::channel:
      // Values built in C++ are signed even when they are not negative.
      if (!(value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) ||
          value.get<std::uint64_t>() > kMaxChannelId)
        return expected("a channel id");
      break;
  }
  return std::nullopt;
}

Result<std::optional<const Json*>> CommandArgs::lookup(std::string_view key, Kind kind, bool required) const {
  const Json* value = find(key);
  if (value == nullptr) {
    // A missing key is an error only when required; otherwise it is an empty optional.
    if (required) return fail(invalid(key, "missing required key"));
    return std::optional<const Json*>{};
  }
  // A null counts as absent only for optional arguments; a required null goes on to mismatch and
  // fails with "found null".
  if (value->is_null() && !required) return std::optional<const Json*>{};
  if (auto problem = mismatch(*value, kind)) return fail(invalid(key, *problem));
  return std::optional<const Json*>{value};
}

template <class T, class Convert>
Result<T> CommandArgs::read(std::string_view key, Kind kind, Convert convert) const {
  auto got = lookup(key, kind, true);
  if (!got) return fail(std::move(got.error()));
  // Unwraps the Result, the optional (always set when required) and the pointer.
  return convert(***got);
}

template <class T, class Convert>
Result<std::optional<T>> CommandArgs::read_optional(std::string_view key, Kind kind, Convert convert) const {
  auto got = lookup(key, kind, false);
  if (!got) return fail(std::move(got.error()));
  // Empty when lookup found the key missing or null.
  if (!*got) return std::optional<T>{};
  return std::optional<T>{convert(***got)};
}

namespace {
template <class T>
T as(const Json& v) {
  return v.get<T>();
}
// Copies the whole value for the object and list getters.
Json as_json(const Json& v) { return v; }
}  // namespace

Result<std::string> CommandArgs::text(std::string_view key) const {
  return read<std::string>(key, Kind::text, as<std::string>);
}
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return read_optional<std::string>(key, Kind::text, as<std::string>);
}
Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  return read<std::int64_t>(key, Kind::integer, as<std::int64_t>);
}
Result<std::optional<std::int64_t>> CommandArgs::optional_integer(std::string_view key) const {
  return read_optional<std::int64_t>(key, Kind::integer, as<std::int64_t>);
}
Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  return read<std::uint64_t>(key, Kind::unsigned_integer, as<std::uint64_t>);
}
Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned_integer(std::string_view key) const {
  return read_optional<std::uint64_t>(key, Kind::unsigned_integer, as<std::uint64_t>);
}
Result<bool> CommandArgs::boolean(std::string_view key) const { return read<bool>(key, Kind::boolean, as<bool>); }
Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  return read_optional<bool>(key, Kind::boolean, as<bool>);
}
Result<Json> CommandArgs::object(std::string_view key) const { return read<Json>(key, Kind::object, as_json); }
Result<std::optional<Json>> CommandArgs::optional_object(std::string_view key) const {
  return read_optional<Json>(key, Kind::object, as_json);
}
Result<Json> CommandArgs::list(std::string_view key) const { return read<Json>(key, Kind::list, as_json); }
Result<std::optional<Json>> CommandArgs::optional_list(std::string_view key) const {
  return read_optional<Json>(key, Kind::list, as_json);
}
Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read<std::vector<std::string>>(key, Kind::text_list, as<std::vector<std::string>>);
}
Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view key) const {
  return read_optional<std::vector<std::string>>(key, Kind::text_list, as<std::vector<std::string>>);
}
Result<Channel> CommandArgs::channel(std::string_view key) const {
  // Pairs the checked id with the sink given at construction.
  return read<Channel>(key, Kind::channel, [this](const Json& v) { return Channel(v.get<ChannelId>(), channels_); });
}

Result<Json> CommandArgs::value(std::string_view key) const {
  const Json* v = find(key);
  // Unlike the typed getters, this returns a present null as a value.
  if (v == nullptr) return fail(invalid(key, "missing required key"));
  return *v;
}

Result<std::optional<Json>> CommandArgs::optional_value(std::string_view key) const {
  const Json* v = find(key);
  // No type check, so this getter never fails.
  if (v == nullptr || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>{*v};
}

}  // namespace quarvel
