#pragma once
// Refusal texts for JSON values read into fixed records (chat settings, chat contexts, a
// message's picked extensions): the usual wording of a typed JSON reader, naming the key, the
// value's kind and what was expected. Commands pass them on behind the command layer's
// argument prefix. Every typed reader words its refusals with these.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

// "string \"x\"", "integer `5`", "boolean `true`", "null", "sequence", "map"...
std::string unexpected_value(const Json& value);

// "invalid type: <unexpected_value>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);
// "unknown field `k`, expected one of `a`, `b`, `c`" (two names: "expected `a` or `b`")
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
// "invalid length N, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);

// The first key that one object of the JSON text names twice, at any depth; nothing when
// there is none or when the text is not JSON (the caller's parse reports that).
std::optional<std::string> find_duplicate_key(std::string_view text);

}  // namespace quarvel
