#pragma once
// JSON reading and writing. `Json` keeps object keys in byte order, which is how
// generic objects are written; `OrderedJson` keeps the declared order of fixed records.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 127;

struct JsonReadOptions {
  // Arrays and objects nested deeper than this are refused; reading stops at the first
  // level past it.
  std::size_t max_depth = kMaxJsonDepth;
  // When false, an object that names one key twice is refused; otherwise the last one wins.
  bool allow_duplicate_keys = true;
};

// Parses exactly one JSON value; only white space may surround it. Strings must be
// valid UTF-8 with paired surrogate escapes. The error text is technical (English):
// callers answer with their own sentence.
Result<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});

// Compact text; non-ASCII characters are written as raw UTF-8.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

// Appends the text as a JSON string, quoted and escaped exactly as write_json writes a
// string value (invalid UTF-8 becomes U+FFFD): for records written member by member.
void append_json_string(std::string& out, std::string_view text);

// How deeply arrays and objects nest in a value: 0 for a scalar, 1 for [] or {}.
std::size_t json_depth(const Json& value);

// The value when it is a whole number of 0 or more: never a fraction (1.0 included) nor a
// negative number. The reader keeps these apart; a value built in code may hold one as a
// signed integer.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

}  // namespace quarvel
