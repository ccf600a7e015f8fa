/*
 * Tests the JSON reader and writer. parse_json must accept exactly one value surrounded only by
 * white space, refuse bad UTF-8 and raw NUL, and refuse texts deeper than 127 levels with a
 * message of their own; a strict option refuses repeated keys. write_json must order generic
 * objects by key bytes, keep OrderedJson in insertion order, and keep integers apart from
 * fractional numbers. append_json_string must match the writer byte for byte. Each test builds its
 * own inputs, so no state passes between them.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quarvel {
namespace {

// Opens and closes `levels` arrays, e.g. nested(2) is "[[]]", a text exactly `levels` deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonRead, AcceptsOneValueWithSurroundingWhiteSpaceOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Texts with NUL inside are built with an explicit length so the NUL is kept: the 37 bytes hold
  // a whole valid object, the NUL and the junk after it.
  const Case cases[] = {
      {"1", true},
      {" \t\r\n{\"a\":1}\n ", true},
      {"\"学\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"", false},
      {"1 2", false},
      {"{} x", false},
      {"{\"a\":1,}", false},
      {"// c\n1", false},
      {"\"\\ud800\"", false},        // lone surrogate escape
      {"\"\xff\"", false},            // not UTF-8
      {"\"\xe5\xad\"", false},        // cut multi-byte sequence
      {"\"\xc0\xaf\"", false},        // overlong form
      {"\xef\xbb\xbf" "1", false},    // byte-order mark is not white space
      // NUL is not white space, and never allowed raw.
      {std::string("{\"id\":1,\"cmd\":\"mark_ready\"}\0 junk {{{", 37), false},
      {std::string("1\0", 2), false},
      {std::string("\0", 1), false},
      {std::string("\"a\0b\"", 5), false},
      {"\"a\\u0000b\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonRead, RefusesNestingDeeperThan127Levels) {
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  EXPECT_FALSE(parse_json(nested(128)).has_value());
  // Arrays inside an object make 128 levels, so objects count toward the limit just as arrays do.
  EXPECT_FALSE(parse_json("{\"a\":" + nested(127) + "}").has_value());
  EXPECT_FALSE(parse_json(nested(100000)).has_value());  // no stack overflow either
  // Reading stops at the first level past the limit: what follows is never looked at,
  // so a deep text is refused as too deep even where it breaks off or goes wrong later.
  std::string objects;
  // Each piece opens one object, so 64 pieces add 64 levels: two copies make 128, and 64 '['
  // before them make 128 mixed levels.
  for (int i = 0; i < 64; ++i) objects += "{\"a\":";
  // 10 << 20 is 10 MiB of '['. Each text goes wrong or stops short only past level 128, yet all
  // must give the depth message.
  for (const std::string& text : {std::string(128, '['), std::string(10 << 20, '['), std::string(128, '[') + "x",
                                  std::string(64, '[') + objects + "oops", objects + objects}) {
    auto refused = parse_json(text);
    ASSERT_FALSE(refused) << text.substr(0, 200);
    EXPECT_EQ(refused.error(), "JSON nests arrays and objects too deeply") << text.substr(0, 200);
  }
  // 100 levels stay within the limit, so the stray x is reached and gives the generic error
  // instead.
  auto broken = parse_json(std::string(100, '[') + "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "invalid JSON");
  EXPECT_EQ(json_depth(*parse_json(nested(127))), 127u);
  EXPECT_EQ(json_depth(Json(3)), 0u);
}

TEST(JsonRead, DuplicateKeysAreDetectableAtAnyLevel) {
  JsonReadOptions strict;
  strict.allow_duplicate_keys = false;
  EXPECT_FALSE(parse_json(R"({"a":1,"a":2})", strict).has_value());
  EXPECT_FALSE(parse_json(R"([{"x":{"b":1,"b":1}}])", strict).has_value());
  // Equal keys at different levels or in sibling objects are not repeats: only the keys of one
  // object are compared.
  EXPECT_TRUE(parse_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", strict).has_value());
  auto lenient = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient.has_value());
  // When repeats are allowed, the last value given for a key wins.
  EXPECT_EQ((*lenient)["a"], 2);
}

TEST(JsonWrite, GenericObjectsInByteOrderRecordsInDeclaredOrderNonAsciiRaw) {
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), which comes before "b", also
  // inside nested objects.
  EXPECT_EQ(write_json(*parse_json(R"({"b":1,"B":2,"a":{"z":1,"y":"学"}})")),
            R"({"B":2,"a":{"y":"学","z":1},"b":1})");
  OrderedJson record;
  record["route"] = "today";
  record["theme"] = "system";
  record["alpha"] = nullptr;
  EXPECT_EQ(write_json(record), R"({"route":"today","theme":"system","alpha":null})");
  // 1 and 1.0 stay distinct.
  EXPECT_EQ(write_json(*parse_json("[1,1.0,-1,1e2]")), "[1,1.0,-1,100.0]");
}

TEST(NonNegativeInteger, OnlyWholeNumbersOfZeroOrMore) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0u},           {"16384", 16384u}, {"18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt}, {"1.0", std::nullopt}, {"1e2", std::nullopt},
      {"\"1\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
  };
  // .value() throws when a text fails to parse, so every case text is valid JSON and only the
  // number's kind decides.
  for (const auto& c : cases) EXPECT_EQ(non_negative_integer(parse_json(c.text).value()), c.value) << c.text;
  EXPECT_EQ(non_negative_integer(Json(std::int64_t{3})), 3u) << "a signed value built in code";
  EXPECT_EQ(non_negative_integer(Json(std::int64_t{-3})), std::nullopt);
}

TEST(JsonWrite, AppendedStringsMatchTheWritersOwnStrings) {
  const std::string cases[] = {
      "",
      "abc",
      "学习 ✓ 🎓",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 and \x01 \x1f \x7f", 15),
      "\xe2\x80\xa8 line separator",
      "bad \xff byte",
      "cut \xe5\xad",
      "\xed\xa0\x80 surrogate",
      "overlong \xc0\xaf",
  };
  for (const std::string& text : cases) {
    std::string out = "[";
    append_json_string(out, text);
    // out starts as "[", which shows the appender adds after what out already holds. Malformed
    // UTF-8 must come out exactly as the writer writes it.
    EXPECT_EQ(out, "[" + write_json(Json(text))) << write_json(Json(text));
  }
  // Literal forms, so that the writer and the appender cannot drift together.
  std::string out;
  append_json_string(out, "a\"\\\n\x01\x7f学");
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\u0001\x7f学\"");
}

}  // namespace
}  // namespace quarvel
