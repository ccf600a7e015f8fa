#pragma once
// JSON reading and writing. `Json` keeps object keys in byte order, which is how
// generic objects are written; `OrderedJson` keeps the declared order of fixed records.
//
// Both directions run at about the speed of copying memory on long strings: the reader
// finds the end of a string sixteen bytes at a time and checks its UTF-8 in one pass,
// the writer copies runs of plain bytes in one piece and escapes only what must be.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// valid UTF-8 with paired surrogate escapes; a NUL byte is refused anywhere. Whole
// numbers stay whole numbers (unsigned when not negative) unless they do not fit in 64
// bits; 1 and 1.0 differ. The error text is technical (English): callers answer with
// their own sentence. Which error comes first follows the reading order: a text nested
// too deeply is refused as such even when it breaks off later.
Result<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});

// A text read by parse_json's rules (its default options: the last of a repeated key
// counts), accepted and refused exactly as parse_json would, and kept as a flat list of
// its values instead of a tree: for hot paths that look at a few members of a value they
// do not keep. Reading again reuses the list's memory; the text must outlive the reading.
class JsonTape {
 public:
  class Value;

  // The error texts are parse_json's.
  Status read(std::string_view text);
  // The whole value; only after a read that succeeded.
  Value root() const;

 private:
  enum class Kind : std::uint8_t { object, array, string, number, literal };
  struct Token {
    std::size_t begin;  // the value's first byte; a string's first byte after its quote
    std::size_t end;    // past its last byte; a string's closing quote
    std::size_t next;   // the token after this value and everything in it
    Kind kind;
    bool escapes;  // a string with escapes
  };
  friend class JsonTapeReader;

  std::string_view text_;
  std::vector<Token> tokens_;
};

// One value of a read tape; a missing member reads as a Value that exists() not.
class JsonTape::Value {
 public:
  Value() = default;

  bool exists() const { return tape_ != nullptr; }
  bool is_object() const { return is(Kind::object); }
  bool is_array() const { return is(Kind::array); }
  bool is_string() const { return is(Kind::string); }
  bool is_number() const { return is(Kind::number); }
  bool is_null() const { return is(Kind::literal) && tape_->text_[token().begin] == 'n'; }

  // The value's JSON text as it stands; parse_json reads it to the same value as the
  // whole text held there.
  std::string_view text() const;
  // A string's text with its escapes decoded.
  std::string string() const;
  // Whether a string's decoded text is `expected`.
  bool string_is(std::string_view expected) const;
  // A number, true, false or null as the Json parse_json gives; null for the others.
  Json scalar() const;
  // Elements of an array, members of an object; 0 for the others.
  std::size_t size() const;
  // The first element of a non-empty array.
  Value front() const;
  // Calls `each(value)` for every element of an array.
  template <class F>
  void each_element(F each) const {
    if (!is_array()) return;
    for (std::size_t at = index_ + 1; at < token().next; at = tape_->tokens_[at].next) each(Value(tape_, at));
  }
  // Calls `each(key, value)` for every member of an object, in the text's order.
  template <class F>
  void each_member(F each) const {
    if (!is_object()) return;
    std::string decoded;
    for (std::size_t key = index_ + 1; key < token().next;) {
      const Value k(tape_, key);
      const Value v(tape_, key + 1);
      if (tape_->tokens_[key].escapes) {
        decoded = k.string();
        each(std::string_view(decoded), v);
      } else {
        each(k.raw(), v);
      }
      key = tape_->tokens_[key + 1].next;
    }
  }

 private:
  friend class JsonTape;
  Value(const JsonTape* tape, std::size_t index) : tape_(tape), index_(index) {}
  const Token& token() const { return tape_->tokens_[index_]; }
  bool is(Kind kind) const { return tape_ != nullptr && token().kind == kind; }
  std::string_view raw() const { return tape_->text_.substr(token().begin, token().end - token().begin); }

  const JsonTape* tape_ = nullptr;
  std::size_t index_ = 0;
};

// Compact text; non-ASCII characters are written as raw UTF-8, and each broken UTF-8
// sequence in a string becomes U+FFFD.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

struct JsonWriteOptions {
  // A longer text is not written: the writer measures before it writes, so no buffer
  // larger than the limit is ever made.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Refuse strings that are not UTF-8 instead of replacing their broken sequences.
  bool strict_utf8 = false;
  // Room kept free at the end of the returned text (a line feed after it, say), so that
  // appending that much moves nothing.
  std::size_t spare_bytes = 0;
};

enum class JsonWriteFailure {
  not_utf8,   // strict_utf8, and some string is not UTF-8 (reported before too_large)
  too_large,  // the text would exceed max_bytes
};

// write_json within limits; the text's buffer is allocated once, at its exact size.
std::expected<std::string, JsonWriteFailure> write_json_within(const Json& value, const JsonWriteOptions& options);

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
