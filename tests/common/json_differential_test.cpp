// The JSON reader against the reference it replaced, value for value and error for error,
// over a table of texts written from the JSON grammar (each also read as the table says) and
// a few thousand generated texts: deep, wide, long strings, every escape, surrogates, numbers
// at their edges, and broken copies of all of them. The writer against nlohmann's own writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "json_grammar_cases.hpp"
#include "reference_json_reader.hpp"

namespace quarvel {
namespace {

using Random = std::mt19937_64;

// A bound of zero returns 0 rather than taking a remainder by zero; otherwise the result lies in
// [0, bound), so below(random, 5) is 0 to 4.
std::size_t below(Random& random, std::size_t bound) { return bound == 0 ? 0 : random() % bound; }
// True with a chance of about one in n; one_in(random, 1) is always true.
bool one_in(Random& random, std::size_t n) { return below(random, n) == 0; }

// Same type at every level (1 and 1.0 differ, and so do 1 and -0), same doubles bit for
// bit, same keys in the same order.
bool same_value(const Json& a, const Json& b) {
  // Types are compared before values, so an integer and a float that hold equal numbers still
  // differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // Doubles are compared as their 64-bit patterns. This tells 0.0 from -0.0, which == treats
      // as equal, and makes two NaNs with the same bits equal, which == never does.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both iterators advance together, and the sizes already match, so y stays in range and
      // members must match in the same order, not just as a set.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
      }
      return true;
    }
    // Strings, integers, booleans and null fall back on the library's own equality.
    default: return a == b;
  }
}

// The text as a C string literal would show it, cut to a readable length.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 300)) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash is written as a hex escape too, so every backslash in the output starts an
    // escape and the shown text reads unambiguously.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char escape[8];
      // The buffer of 8 holds the four characters of an escape such as \x0a plus the terminating
      // zero.
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  if (text.size() > 300) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Both readers give the same value, or both the same error.
::testing::AssertionResult readers_agree(std::string_view text, const JsonReadOptions& options = {}) {
  const auto ours = parse_json(text, options);
  const auto reference = test::reference_parse_json(text, options);
  // A mismatch in accepting or refusing is reported first, with both errors where there are any.
  if (ours.has_value() != reference.has_value()) {
    return ::testing::AssertionFailure() << "ours " << (ours ? "accepted" : "refused (" + ours.error() + ")")
                                         << ", the reference " << (reference ? "accepted" : "refused (" + reference.error() + ")")
                                         << ": " << shown(text);
  }
  if (!ours) {
    // When both refuse, the error messages must be equal character for character, not just both
    // present.
    if (ours.error() == reference.error()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ours \"" << ours.error() << "\", the reference \"" << reference.error()
                                         << "\": " << shown(text);
  }
  // Accepted values are compared with same_value, so a type or bit difference counts even where
  // the written texts would agree.
  if (same_value(*ours, *reference)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "values differ: ours " << shown(write_json(*ours)) << ", the reference "
                                       << shown(write_json(*reference)) << ": " << shown(text);
}

// A reading as the table writes it: the value as write_json writes it, or the error.
std::string shown_reading(const test::JsonReading& reading) {
  // Gives the same "value ..." or "error ..." form as the overload below, so a table reading and
  // an actual reading compare as plain strings.
  return (reading.accepted ? "value " : "error ") + reading.written_or_error;
}

std::string shown_reading(const Result<Json>& read) {
  return read ? "value " + write_json(*read) : "error " + read.error();
}

TEST(JsonReaderDifferential, AgreesOnEveryCaseOfTheGrammarTable) {
  JsonReadOptions strict;
  // The strict options refuse duplicate keys; every other option keeps its default.
  strict.allow_duplicate_keys = false;
  for (const test::JsonGrammarCase& c : test::json_grammar_cases()) {
    EXPECT_TRUE(readers_agree(c.text));
    EXPECT_TRUE(readers_agree(c.text, strict));
    EXPECT_EQ(shown_reading(parse_json(c.text)), shown_reading(c.reading)) << shown(c.text);
    // c.strict holds a strict reading only where it differs from the default one; otherwise the
    // default reading is what the strict options must give.
    EXPECT_EQ(shown_reading(parse_json(c.text, strict)), shown_reading(c.strict.value_or(c.reading))) << shown(c.text);
  }
}

// ---- generated texts --------------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
  // Encodes one code point as UTF-8 in one to four bytes, chosen by range; for example 0xE9 gives
  // 0xC3 then 0xA9. Nothing here checks that c is a valid scalar value, so callers pick the ranges
  // they pass.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string hex4(unsigned value, bool upper) {
  char text[8];
  // Masking to 16 bits keeps the result at exactly four hex digits; upper picks the case, so
  // hex4(0xd83d, true) gives "D83D".
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value & 0xFFFF);
  return text;
}

// One piece of a string's inside: mostly what a valid string holds, now and then what
// breaks one.
void append_string_piece(std::string& out, Random& random) {
  // Cases 0 to 8 give escapes, multibyte characters or odd bytes; the other 7 of the 16 draws give
  // a run of lower-case letters.
  switch (below(random, 16)) {
    case 0: out += "\\\""; break;
    case 1: out += "\\\\"; break;
    case 2: {
      static const char* const kShort[] = {"\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
      out += kShort[below(random, 6)];
      break;
    }
    // Any 16-bit value, including control codes and lone surrogate halves, written in lower or
    // upper case.
    case 3: out += "\\u" + hex4(static_cast<unsigned>(below(random, 0x10000)), one_in(random, 2)); break;
    case 4: {  // a surrogate pair, or half of one, or the halves the wrong way round
      // high lies in D800 to DBFF and low in DC00 to DFFF, the two halves of a UTF-16 surrogate
      // pair.
      const unsigned high = 0xD800 + static_cast<unsigned>(below(random, 0x400));
      const unsigned low = 0xDC00 + static_cast<unsigned>(below(random, 0x400));
      // Cases 0 to 3 give a lone high half, a lone low half, the halves reversed, or a high half
      // followed by a different escape; the default gives a well-formed pair, each half in a
      // random case.
      switch (below(random, 5)) {
        case 0: out += "\\u" + hex4(high, false); break;
        case 1: out += "\\u" + hex4(low, true); break;
        case 2: out += "\\u" + hex4(low, false) + "\\u" + hex4(high, false); break;
        case 3: out += "\\u" + hex4(high, false) + "\\n"; break;
        default: out += "\\u" + hex4(high, one_in(random, 2)) + "\\u" + hex4(low, one_in(random, 2)); break;
      }
      break;
    }
    case 5: append_utf8(out, 0x80 + static_cast<char32_t>(below(random, 0x780))); break;
    case 6: append_utf8(out, 0x4E00 + static_cast<char32_t>(below(random, 0x5000))); break;
    case 7: append_utf8(out, 0x10000 + static_cast<char32_t>(below(random, 0x100000))); break;
    case 8:
      // One time in four this draw appends one of the kBroken pieces; otherwise it appends a byte
      // that JSON allows unescaped inside a string.
      if (one_in(random, 4)) {  // what breaks a string
        static const char* const kBroken[] = {"\xff", "\xc0\xaf", "\xe5\xad", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                              "\x01", "\x1f", "\\x", "\\u12", "\\uZZZZ", "\\", "\t", "\n"};
        out += kBroken[below(random, std::size(kBroken))];
      } else {
        out += "\x7f";
      }
      break;
    default: {
      // Runs are 1 to 12 letters, or 1 to 60 one time in eight.
      const std::size_t length = 1 + below(random, one_in(random, 8) ? 60 : 12);
      for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + below(random, 26)));
    }
  }
}

std::string random_string(Random& random) {
  std::string out = "\"";
  // One string in five is empty; the rest get fewer than 8 pieces, or fewer than 200 one time in
  // ten, and that count can itself be zero.
  const std::size_t pieces = one_in(random, 5) ? 0 : below(random, one_in(random, 10) ? 200 : 8);
  for (std::size_t i = 0; i < pieces; ++i) append_string_piece(out, random);
  out.push_back('"');
  return out;
}

std::string random_number(Random& random) {
  static const char* const kEdges[] = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "99999999999999999999999",
      "-99999999999999999999999", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e309",
      "5e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-1e-400", "4.9406564584124654e-324",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "0.1", "1E2", "1e+2", "1E-2", "123.456e-7",
      "0.30000000000000004", "9007199254740993", "9007199254740993.0", "1.00000000000000011102230246251565404236316680908203125",
      "7.2057594037927933e16", "1e0000000000000000000023", "1e-0000000000000000000023",
      // Not numbers.
      "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "1.e3", "--1", "1e2.5", "Infinity", "NaN"};
  // One draw in three takes a table entry, which may be one of the texts listed as not numbers.
  if (one_in(random, 3)) return kEdges[below(random, std::size(kEdges))];
  std::string out;
  // The generated path always follows the number grammar: an optional minus sign, then a lone 0 or
  // a nonzero digit with more digits, an optional fraction of at least one digit, and an optional
  // exponent of one to three digits.
  if (one_in(random, 2)) out.push_back('-');
  if (one_in(random, 4)) {
    out.push_back('0');
  } else {
    out.push_back(static_cast<char>('1' + below(random, 9)));
    // 0 to 19 more digits, or up to 39 one time in six, so integers run past 64 bits.
    for (std::size_t i = below(random, one_in(random, 6) ? 40 : 20); i > 0; --i) {
      out.push_back(static_cast<char>('0' + below(random, 10)));
    }
  }
  if (one_in(random, 3)) {
    out.push_back('.');
    // 1 to 17 fraction digits, or up to 800 one time in eight.
    for (std::size_t i = 1 + below(random, one_in(random, 8) ? 800 : 17); i > 0; --i) {
      out.push_back(static_cast<char>('0' + below(random, 10)));
    }
  }
  if (one_in(random, 3)) {
    out.push_back(one_in(random, 2) ? 'e' : 'E');
    if (one_in(random, 2)) out.push_back(one_in(random, 2) ? '+' : '-');
    for (std::size_t i = 1 + below(random, 3); i > 0; --i) out.push_back(static_cast<char>('0' + below(random, 10)));
  }
  return out;
}

std::string white_space(Random& random) {
  // Three times in four there is no white space at all.
  if (!one_in(random, 4)) return "";
  static const char* const kSpaces[] = {" ", "\t", "\n", "\r", "  \r\n", "\f", "\v", "\xc2\xa0"};
  // Mostly the first five entries, all JSON white space; one time in twenty any of the eight,
  // including the last three, which the JSON grammar does not list as white space.
  return kSpaces[below(random, one_in(random, 20) ? std::size(kSpaces) : 5)];
}

std::string random_text(Random& random, int depth) {
  // Containers thin out with depth, so that a text stays a few kilobytes on average.
  const std::size_t kind = below(random, depth > 3 ? 5 : 8);
  // Beyond depth 3 only kinds 0 to 4 are drawn, none of them a container, so the recursion stops.
  switch (kind) {
    case 0:
    case 1: return random_string(random);
    case 2: return random_number(random);
    case 3: {
      static const char* const kWords[] = {"true", "false", "null", "true", "false", "null", "tru", "nul", "True", "nulll"};
      // One time in ten the draw may also reach the misspelled words at the end of the table.
      return kWords[below(random, one_in(random, 10) ? std::size(kWords) : 6)];
    }
    case 4:
      // One time in thirty, a piece that is not a valid value on its own takes the number's place.
      if (one_in(random, 30)) {
        static const char* const kJunk[] = {"}", "]", ",", ":", "'a'", "/*c*/1", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}"};
        return kJunk[below(random, std::size(kJunk))];
      }
      return random_number(random);
    case 5:
    case 6: {
      std::string out = "[" + white_space(random);
      // Up to 4 items, or up to 299 at depths 0 and 1 one time in twelve.
      const std::size_t items = below(random, depth < 2 && one_in(random, 12) ? 300 : 5);
      for (std::size_t i = 0; i < items; ++i) {
        if (i > 0) out += white_space(random) + "," + white_space(random);
        out += random_text(random, depth + 1);
      }
      return out + white_space(random) + "]";
    }
    default: {
      std::string out = "{" + white_space(random);
      const std::size_t members = below(random, depth < 2 && one_in(random, 12) ? 300 : 5);
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < members; ++i) {
        if (i > 0) out += white_space(random) + "," + white_space(random);
        // Repeated keys now and then, and keys in and out of byte order.
        std::string key = !keys.empty() && one_in(random, 6) ? keys[below(random, keys.size())] : random_string(random);
        // A key drawn again from keys gives a duplicate member, which the strict options refuse
        // and the default options let through.
        keys.push_back(key);
        out += key + white_space(random) + ":" + white_space(random) + random_text(random, depth + 1);
      }
      return out + white_space(random) + "}";
    }
  }
}

// Around the depth limit, with arrays, objects and both mixed.
std::string deep_text(Random& random) {
  // 120 to 135 levels of nesting.
  const std::size_t levels = 120 + below(random, 16);
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (one_in(random, 2)) {
      open += "[";
      // Closers are prepended, so they come out in reverse of the openers and every bracket pairs
      // with its opener.
      close = "]" + close;
    } else {
      // Each object level opens a member "k" whose value is the next level.
      open += "{\"k\":";
      close = "}" + close;
    }
  }
  // The innermost value is drawn at depth 10, so it holds no container of its own.
  return open + random_text(random, 10) + close;
}

// A copy broken in one place: cut short, one byte changed, one byte added or dropped.
std::string broken_copy(const std::string& text, Random& random) {
  // An empty text has no position to change, so "x" stands in as its broken copy.
  if (text.empty()) return "x";
  std::string out = text;
  // at is below the size, so a replaced or erased byte always exists; a cut at 0 leaves an empty
  // text.
  const std::size_t at = below(random, text.size());
  // The zero byte tests that the readers go by the text's length, since std::string keeps any
  // byte.
  static const char kBytes[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', '-', 'e', '.', ' ', '\n', '\x01', '\xff', '\x80', '\0'};
  switch (below(random, 4)) {
    case 0: out.resize(at); break;
    case 1: out[at] = kBytes[below(random, std::size(kBytes))]; break;
    case 2: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), kBytes[below(random, std::size(kBytes))]); break;
    default: out.erase(at, 1); break;
  }
  return out;
}

TEST(JsonReaderDifferential, AgreesOnGeneratedTextsAndTheirBrokenCopies) {
  // A fixed seed makes every run draw the same texts, so a failing round repeats.
  Random random(20240611);
  JsonReadOptions strict;
  strict.allow_duplicate_keys = false;
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = one_in(random, 20) ? deep_text(random) : white_space(random) + random_text(random, 0) + white_space(random);
    JsonReadOptions shallow;
    // max_depth is 0 to 4, so most nested texts should be refused for depth by both readers in the
    // same way.
    shallow.max_depth = below(random, 5);
    // Each round checks three candidates: the text and two copies broken independently.
    for (const std::string& candidate : {text, broken_copy(text, random), broken_copy(text, random)}) {
      // ASSERT stops at the first disagreement, so the output names a single round.
      ASSERT_TRUE(readers_agree(candidate)) << "round " << round;
      ASSERT_TRUE(readers_agree(candidate, strict)) << "round " << round;
      ASSERT_TRUE(readers_agree(candidate, shallow)) << "round " << round << ", depth " << shallow.max_depth;
      (parse_json(candidate) ? accepted : refused) += 1;
    }
  }
  // Both sides of the line were walked.
  EXPECT_GT(accepted, 2000);
  // Out of the 12000 candidates, each threshold checks that the generator gave plenty of both
  // accepted and refused texts.
  EXPECT_GT(refused, 2000);
}

// The reader scans strings sixteen bytes at a time: a special byte at every position of
// strings around those blocks, and long strings of every kind.
// Whether `check` holds for texts of up to 34 plain bytes with two of the pieces (any two,
// either order) at every pair of places: both often in one block of sixteen bytes, the first
// sometimes reaching into the next.
template <class Check>
::testing::AssertionResult holds_for_two_pieces_anywhere(const std::vector<std::string>& pieces, Check check) {
  // The text is first 'a's, one, then second - first 'b's, two, then length - second 'c's; for
  // length 3, first 1 and second 2 this gives "a" + one + "b" + two + "c".
  for (std::size_t length = 0; length <= 34; ++length) {
    for (std::size_t first = 0; first <= length; ++first) {
      for (std::size_t second = first; second <= length; ++second) {
        for (const std::string& one : pieces) {
          for (const std::string& two : pieces) {
            const std::string text = std::string(first, 'a') + one + std::string(second - first, 'b') + two +
                                     std::string(length - second, 'c');
            // The first failing text is returned with the check's own message.
            if (::testing::AssertionResult result = check(text); !result) return result << " in " << shown(text);
          }
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(JsonReaderDifferential, AgreesOnSpecialBytesAtEveryPositionAndOnLongStrings) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xe5\xad\xa6", "\xf0\x9f\x8e\x93",
                                  "\x7f", "\x01", "\xff", "\xe5\xad", "\\q", "\\ud800"};
  // Every position from 0 to 50 covers the special piece falling in each of the first four blocks
  // of sixteen bytes and across their edges.
  for (std::size_t length = 0; length <= 50; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        const std::string inside = std::string(at, 'a') + special + std::string(length - at, 'b');
        ASSERT_TRUE(readers_agree("\"" + inside + "\""));
        // Without a closing quote, both readers must refuse, and with the same error.
        ASSERT_TRUE(readers_agree("[\"" + inside));  // cut off inside the string
      }
    }
  }
  // Two escapes in one block of sixteen bytes, at every pair of places, including escapes
  // that take the next backslash or cross into the next block.
  const std::vector<std::string> escapes = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\q", "\\ud800"};
  ASSERT_TRUE(holds_for_two_pieces_anywhere(escapes, [](const std::string& inside) {
    return readers_agree("\"" + inside + "\"");
  }));
  Random random(7);
  // Twelve strings of at least 1 MiB each; odd rounds keep the mix of append_string_piece, broken
  // pieces included.
  for (int round = 0; round < 12; ++round) {
    std::string inside;
    while (inside.size() < (1u << 20)) append_string_piece(inside, random);
    // Half of them plain text, which must come back as it went in.
    if (round % 2 == 0) {
      // Even rounds drop that mix for letters and valid multibyte characters with no escapes, so
      // the parsed string must equal the input bytes exactly.
      inside.clear();
      while (inside.size() < (1u << 20)) {
        inside.append(below(random, 40), 'p');
        append_utf8(inside, 0x4E00 + static_cast<char32_t>(below(random, 0x5000)));
        append_utf8(inside, 0x1F600 + static_cast<char32_t>(below(random, 0x40)));
      }
      auto parsed = parse_json("\"" + inside + "\"");
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->get_ref<const std::string&>(), inside);
    }
    // Each long string is read as the value of an object member.
    ASSERT_TRUE(readers_agree("{\"text\":\"" + inside + "\"}")) << "round " << round;
  }
}

// ---- the tape --------------------------------------------------------------------------

// The value a tape holds, built from it member by member (the last of a repeated key
// wins, as in a parsed value); every part's own text must read to that part.
::testing::AssertionResult from_tape(const JsonTape::Value& value, Json& out) {
  // Rebuilds the value through the tape's accessors only. ok holds the first failure, and later
  // callbacks skip their work once it is set.
  if (value.is_object()) {
    out = Json::object();
    ::testing::AssertionResult ok = ::testing::AssertionSuccess();
    value.each_member([&](std::string_view key, const JsonTape::Value& member) {
      if (ok) ok = from_tape(member, out[std::string(key)]);
    });
    if (!ok) return ok;
  } else if (value.is_array()) {
    out = Json::array();
    ::testing::AssertionResult ok = ::testing::AssertionSuccess();
    value.each_element([&](const JsonTape::Value& element) {
      // emplace_back adds a null element that the recursive call then fills.
      if (ok) ok = from_tape(element, out.emplace_back());
    });
    if (!ok) return ok;
    // The element count the walk saw must match the array's own size.
    if (out.size() != value.size()) return ::testing::AssertionFailure() << "size " << value.size();
  } else if (value.is_string()) {
    out = value.string();
    // string_is must confirm that the decoded string equals itself.
    if (!value.string_is(out.get_ref<const std::string&>())) return ::testing::AssertionFailure() << "string_is";
  } else {
    // Numbers, booleans and null come through scalar().
    out = value.scalar();
  }
  // This runs at every level of the recursion, so a wrong text span at any depth fails here.
  auto own = parse_json(value.text());
  if (!own || !same_value(*own, out)) return ::testing::AssertionFailure() << "the text " << shown(value.text());
  return ::testing::AssertionSuccess();
}

// The tape accepts and refuses what parse_json does, with its error, and holds its value.
::testing::AssertionResult tape_agrees(std::string_view text) {
  JsonTape tape;
  const auto read = tape.read(text);
  const auto parsed = parse_json(text);
  // Same order as readers_agree: acceptance first, then the error text, then the value.
  if (read.has_value() != parsed.has_value()) {
    return ::testing::AssertionFailure() << "the tape " << (read ? "accepted" : "refused (" + read.error() + ")")
                                         << ", parse_json " << (parsed ? "accepted" : "refused") << ": " << shown(text);
  }
  if (!parsed) {
    if (read.error() == parsed.error()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the tape \"" << read.error() << "\", parse_json \"" << parsed.error()
                                         << "\": " << shown(text);
  }
  Json rebuilt;
  // from_tape's own failure takes precedence over the value comparison.
  if (auto ok = from_tape(tape.root(), rebuilt); !ok) return ok << " in " << shown(text);
  if (same_value(rebuilt, *parsed)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "values differ: the tape " << shown(write_json(rebuilt)) << ": "
                                       << shown(text);
}

// The tape's own reading, as the table writes it. (The tape shares the reader's grammar, so
// agreeing with it alone would not catch a fault of both.)
std::string tape_reading(std::string_view text) {
  JsonTape tape;
  // The "error " and "value " prefixes match shown_reading, so the result compares directly with a
  // table reading.
  if (const Status read = tape.read(text); !read) return "error " + read.error();
  Json rebuilt;
  // A rebuild failure returns its message, which starts with neither prefix, so the comparison
  // with the table fails.
  if (auto ok = from_tape(tape.root(), rebuilt); !ok) return ok.message();
  return "value " + write_json(rebuilt);
}

TEST(JsonTapeDifferential, AgreesWithTheReaderOnTheGrammarTable) {
  for (const test::JsonGrammarCase& c : test::json_grammar_cases()) {
    EXPECT_TRUE(tape_agrees(c.text));
    EXPECT_EQ(tape_reading(c.text), shown_reading(c.reading)) << shown(c.text);
  }
}

TEST(JsonTapeDifferential, AgreesWithTheReaderOnGeneratedTextsAndTheirBrokenCopies) {
  Random random(20261214);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = one_in(random, 20) ? deep_text(random) : white_space(random) + random_text(random, 0) + white_space(random);
    for (const std::string& candidate : {text, broken_copy(text, random), broken_copy(text, random)}) {
      ASSERT_TRUE(tape_agrees(candidate)) << "round " << round;
      (parse_json(candidate) ? accepted : refused) += 1;
    }
  }
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
  // A reused tape forgets what it held.
  JsonTape tape;
  // The second read is refused and the third accepted; the rebuilt value must come from the third
  // text alone.
  ASSERT_TRUE(tape.read(R"({"a":[1,2,{"b":"c"}]})").has_value());
  ASSERT_FALSE(tape.read(R"({"a":[1,2,{"b":"c"}])").has_value());
  ASSERT_TRUE(tape.read(R"(["\u00e9",-0,1.0,true,null])").has_value());
  Json rebuilt;
  ASSERT_TRUE(from_tape(tape.root(), rebuilt));
  // The expected text has the escape written back as raw UTF-8, -0 written as 0, and 1.0 keeping
  // its fraction.
  EXPECT_EQ(write_json(rebuilt), "[\"é\",0,1.0,true,null]");
}

// Where each string's escapes and special bytes fall around the reader's blocks.
TEST(JsonTapeDifferential, AgreesOnSpecialBytesAtEveryPosition) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xe5\xad\xa6",
                                  "\x7f", "\x01", "\xff", "\xe5\xad", "\\q", "\\ud800"};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        const std::string inside = std::string(at, 'a') + special + std::string(length - at, 'b');
        // The same inside text is used as both key and value, so key decoding on the tape is
        // checked as well.
        ASSERT_TRUE(tape_agrees("{\"" + inside + "\":\"" + inside + "\"}"));
        ASSERT_TRUE(tape_agrees("[\"" + inside));
      }
    }
  }
}

// ---- the writer --------------------------------------------------------------------------

std::string random_raw_string(Random& random) {
  // Strings for the writer rather than the reader: raw control bytes, quotes, backslashes,
  // multibyte characters and, now and then, broken bytes.
  std::string out;
  const std::size_t pieces = below(random, one_in(random, 10) ? 400 : 10);
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (below(random, 8)) {
      case 0: out.push_back(static_cast<char>(below(random, 0x20))); break;
      case 1: out += one_in(random, 2) ? "\"" : "\\"; break;
      case 2: append_utf8(out, 0x80 + static_cast<char32_t>(below(random, 0xD000))); break;
      case 3: append_utf8(out, 0x10000 + static_cast<char32_t>(below(random, 0x100000))); break;
      case 4:
        if (one_in(random, 3)) {
          static const char* const kBroken[] = {"\xff", "\xc0\xaf", "\xe5\xad", "\xed\xa0\x80", "\x80", "\xf8\x88\x80\x80\x80"};
          out += kBroken[below(random, std::size(kBroken))];
          break;
        }
        // The two draws in three that take no broken piece go on to the letter run below.
        [[fallthrough]];
      // One letter repeated 1 to 20 times.
      default: out.append(1 + below(random, 20), static_cast<char>('a' + below(random, 26)));
    }
  }
  return out;
}

Json random_number_value(Random& random) {
  switch (below(random, 6)) {
    // All 64 random bits become an integer, so negative values appear as well.
    case 0: return Json(static_cast<std::int64_t>(random()));
    case 1: return Json(static_cast<std::uint64_t>(random()));
    case 2: return Json(std::bit_cast<double>(static_cast<std::uint64_t>(random())));  // NaN and infinities too
    case 3: {
      static const double kEdges[] = {0.0, -0.0, 1.0, -1.5, 1e300, 5e-324, 0.1, 1e21, 1e-7, 123456789012345680.0,
                                      std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max()};
      return Json(kEdges[below(random, std::size(kEdges))]);
    }
    case 4: return Json(std::numeric_limits<std::int64_t>::min());
    // An int32 divided by 1024 gives doubles with short binary fractions.
    default: return Json(static_cast<double>(static_cast<std::int32_t>(random())) / 1024.0);
  }
}

Json random_value(Random& random, int depth) {
  // Beyond depth 5 only kinds 0 to 4 are drawn, none of them a container.
  switch (below(random, depth > 5 ? 5 : 7)) {
    case 0: return Json(random_raw_string(random));
    case 1: return random_number_value(random);
    case 2: return one_in(random, 2) ? Json(nullptr) : Json(one_in(random, 2));
    case 3:
    case 4: return Json(random_raw_string(random));
    case 5: {
      Json array = Json::array();
      for (std::size_t i = below(random, 6); i > 0; --i) array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      // A random key drawn twice overwrites the earlier member, so an object may hold fewer
      // members than draws.
      for (std::size_t i = below(random, 6); i > 0; --i) object[random_raw_string(random)] = random_value(random, depth + 1);
      return object;
    }
  }
}

OrderedJson ordered_copy(const Json& value) {
  if (value.is_object()) {
    // Members are inserted starting from the last one Json iterates.
    OrderedJson out = OrderedJson::object();
    // Reverse order, so that the declared order is visibly not the byte order.
    for (auto member = value.rbegin(); member != value.rend(); ++member) out[member.key()] = ordered_copy(member.value());
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const Json& item : value) out.push_back(ordered_copy(item));
    return out;
  }
  // Scalars cross over by parsing the library's own dump of them.
  return OrderedJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(JsonWriterDifferential, WritesWhatTheLibrarysOwnWriterWrites) {
  Random random(99);
  for (int round = 0; round < 3000; ++round) {
    const Json value = random_value(random, 0);
    const std::string reference = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    ASSERT_EQ(write_json(value), reference) << "round " << round;
    if (!value.is_string() && !value.is_number_float()) {
      const OrderedJson ordered = ordered_copy(value);
      ASSERT_EQ(write_json(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    if (value.is_string()) {
      // The "x" prefix checks that append_json_string adds to the existing text rather than
      // replacing it.
      std::string appended = "x";
      append_json_string(appended, value.get_ref<const std::string&>());
      ASSERT_EQ(appended, "x" + reference) << "round " << round;
    }
  }
  // Two bytes that need escapes in one block of sixteen, at every pair of places.
  const std::vector<std::string> needs_escape = {"\"", "\\", "\n", "\x01", "\x1f", "\xe5\xad\xa6", "\xff"};
  // Each placement is compared with the library's dump, using the same replacement of broken
  // bytes.
  ASSERT_TRUE(holds_for_two_pieces_anywhere(needs_escape, [](const std::string& text) {
    const Json value(text);
    const std::string reference = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return write_json(value) == reference ? ::testing::AssertionSuccess()
                                          : ::testing::AssertionFailure() << shown(reference);
  }));
  // Long strings, with escapes spread over block boundaries.
  for (int round = 0; round < 6; ++round) {
    std::string text;
    while (text.size() < (1u << 20)) text += random_raw_string(random);
    // The long string sits as a member next to a short one, so the object's framing is checked
    // around it too.
    const Json value = Json{{"text", text}, {"type", "sse"}};
    ASSERT_EQ(write_json(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << "round " << round;
  }
}

TEST(JsonWriterDifferential, LimitsAndStrictStringsAreJudgedBeforeAnythingIsWritten) {
  const Json value = {{"a", std::string(1000, 'x') + "\n"}, {"b", {1, 2.5, nullptr}}};
  const std::string text = write_json(value);

  // A max_bytes equal to the exact size passes; one byte less fails with too_large, so the limit
  // is inclusive.
  auto exact = write_json_within(value, {.max_bytes = text.size(), .spare_bytes = 1});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, text);
  // spare_bytes asks for capacity beyond the text itself.
  EXPECT_GE(exact->capacity(), text.size() + 1) << "room for the line feed of a frame";
  auto over = write_json_within(value, {.max_bytes = text.size() - 1});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), JsonWriteFailure::too_large);

  const Json broken = {{"a", std::string(100, 'y')}, {"b", "bad \xff byte"}};
  // The bad byte sits in member "b", after a 100-byte member "a", so the 10-byte limit is passed
  // long before the bad byte is reached.
  auto strict = write_json_within(broken, {.max_bytes = 10, .strict_utf8 = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), JsonWriteFailure::not_utf8) << "a broken string is reported before the size";
  // Without strict_utf8 or a limit, broken bytes are written as the library's replace handler
  // writes them.
  EXPECT_EQ(*write_json_within(broken, {}), broken.dump(-1, ' ', false, Json::error_handler_t::replace));
  const Json broken_key = {{"k\xc0", 1}};
  EXPECT_EQ(write_json_within(broken_key, {.strict_utf8 = true}).error(), JsonWriteFailure::not_utf8);
  // Default writing does not refuse a broken key; it writes the key with a replacement for the bad
  // byte.
  EXPECT_EQ(write_json(broken_key), "{\"k\xEF\xBF\xBD\":1}");
}

}  // namespace
}  // namespace quarvel
