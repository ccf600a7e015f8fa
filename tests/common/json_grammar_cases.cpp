#include "json_grammar_cases.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

namespace quarvel::test {
namespace {

using namespace std::string_view_literals;

struct Row {
  std::string_view text;
  JsonReading reading;
  std::optional<JsonReading> strict = std::nullopt;
};

JsonReading value(std::string_view written) { return {true, std::string(written)}; }

const JsonReading kAsWritten{true, ""};  // the text is already the value as the writer writes it
const JsonReading kInvalid{false, "invalid JSON"};
const JsonReading kTooDeep{false, "JSON nests arrays and objects too deeply"};
const JsonReading kDuplicate{false, "JSON object has a duplicate key"};

// A hex escape takes every hex digit after it: a raw byte followed by one ends its literal.
const Row kRows[] = {
    // ---- values and literals: any value may stand alone ----
    {"true", kAsWritten},
    {"false", kAsWritten},
    {"null", kAsWritten},
    {"0", kAsWritten},
    {R"("")", kAsWritten},
    {"[true,false,null]", kAsWritten},
    {"tru", kInvalid},
    {"fals", kInvalid},
    {"nul", kInvalid},
    {"t", kInvalid},
    {"n", kInvalid},
    {"f", kInvalid},
    {"True", kInvalid},
    {"FALSE", kInvalid},
    {"Null", kInvalid},
    {"nil", kInvalid},
    {"truee", kInvalid},
    {"nulll", kInvalid},
    {"falsey", kInvalid},
    {"true1", kInvalid},
    {"[tru]", kInvalid},
    {"[nul,1]", kInvalid},
    {R"({"a":fals})", kInvalid},
    {"[truefalse]", kInvalid},
    {"undefined", kInvalid},
    {"NaN", kInvalid},
    {"-NaN", kInvalid},
    {"Infinity", kInvalid},
    {"-Infinity", kInvalid},
    {"inf", kInvalid},

    // ---- numbers: [ minus ] int [ frac ] [ exp ] ----
    {"1", kAsWritten},
    {"-1", kAsWritten},
    {"10", kAsWritten},
    {"1234567890", kAsWritten},
    {"-0", value("0")},  // a whole number, so zero
    {"-0.0", kAsWritten},
    {"-0e0", value("-0.0")},
    {"0.5", kAsWritten},
    {"-0.5", kAsWritten},
    {"1.0", kAsWritten},
    {"1.25", kAsWritten},
    {"0.001", kAsWritten},
    {"0.1e1", value("1.0")},
    {"1e2", value("100.0")},
    {"1E2", value("100.0")},
    {"1e+2", value("100.0")},
    {"1E+2", value("100.0")},
    {"1e-2", value("0.01")},
    {"1E-2", value("0.01")},
    {"2.5e3", value("2500.0")},
    {"2.5E-1", value("0.25")},
    {"-1.5e-3", value("-0.0015")},
    {"0e0", value("0.0")},
    {"0E+5", value("0.0")},
    {"0.0e-0", value("0.0")},
    {"1e0", value("1.0")},
    {"1e007", value("10000000.0")},  // leading zeros are fine in an exponent
    {"[-0,0.5,-1]", value("[0,0.5,-1]")},
    // Whole numbers stay whole while they fit in 64 bits, then become doubles.
    {"9223372036854775807", kAsWritten},
    {"-9223372036854775808", kAsWritten},
    {"18446744073709551615", kAsWritten},
    {"18446744073709551616", value("1.8446744073709552e+19")},
    {"-9223372036854775809", value("-9.223372036854776e+18")},
    {"100000000000000000000000000000", value("1e+29")},
    // Doubles at their edges: the largest, the smallest normal and subnormal; below the
    // smallest the value is zero, above the largest there is no value to read.
    {"1.7976931348623157e308", value("1.7976931348623157e+308")},
    {"2.2250738585072014e-308", kAsWritten},
    {"4.9e-324", value("5e-324")},
    {"1e-400", value("0.0")},
    {"-1e-400", value("-0.0")},
    {"1e400", kInvalid},
    {"-1e400", kInvalid},
    {"1.8e308", kInvalid},
    {"[1e999]", kInvalid},
    // Near-misses.
    {"-", kInvalid},
    {"+", kInvalid},
    {"+1", kInvalid},
    {"+0", kInvalid},
    {"--1", kInvalid},
    {"-+1", kInvalid},
    {"+-1", kInvalid},
    {"- 1", kInvalid},
    {".5", kInvalid},
    {"-.5", kInvalid},
    {".e1", kInvalid},
    {"1.", kInvalid},
    {"-1.", kInvalid},
    {"0.", kInvalid},
    {"1.e5", kInvalid},
    {"1e", kInvalid},
    {"1E", kInvalid},
    {"1e+", kInvalid},
    {"1e-", kInvalid},
    {"1E+", kInvalid},
    {"1.5e", kInvalid},
    {"1ee2", kInvalid},
    {"1e2e3", kInvalid},
    {"1e2.5", kInvalid},
    {"1.2.3", kInvalid},
    {"1e+-2", kInvalid},
    {"01", kInvalid},
    {"00", kInvalid},
    {"-01", kInvalid},
    {"-00", kInvalid},
    {"007", kInvalid},
    {"00.5", kInvalid},
    {"0x10", kInvalid},
    {"0X1", kInvalid},
    {"0b1", kInvalid},
    {"1_000", kInvalid},
    {"1 000", kInvalid},
    {"1,000", kInvalid},
    {"1a", kInvalid},
    {"1e5x", kInvalid},
    {"1-", kInvalid},
    {"1+1", kInvalid},
    {"\xd9\xa1", kInvalid},      // ARABIC-INDIC DIGIT ONE
    {"\xef\xbc\x91", kInvalid},  // FULLWIDTH DIGIT ONE
    {"1\xff", kInvalid},
    {"[1\x80]", kInvalid},
    {"[.5]", kInvalid},
    {"[1.]", kInvalid},
    {"[-]", kInvalid},
    {"[01]", kInvalid},
    {"[1e]", kInvalid},
    {R"({"a":-})", kInvalid},
    {"[-1.e1]", kInvalid},

    // ---- strings: every escape ----
    {R"("a")", kAsWritten},
    {R"(" ")", kAsWritten},
    {R"("\"")", kAsWritten},
    {R"("\\")", kAsWritten},
    {R"("\/")", value(R"("/")")},
    {R"("\b")", kAsWritten},
    {R"("\f")", kAsWritten},
    {R"("\n")", kAsWritten},
    {R"("\r")", kAsWritten},
    {R"("\t")", kAsWritten},
    {R"("\"\\\/\b\f\n\r\t")", value(R"("\"\\/\b\f\n\r\t")")},
    {R"("\\u0041")", kAsWritten},  // an escaped backslash, then plain text
    {R"("\\\"")", kAsWritten},
    {R"("/")", kAsWritten},
    {R"("'")", kAsWritten},
    // \u with one, two and three UTF-8 bytes, either case of hex digit.
    {R"("\u0041")", value(R"("A")")},
    {R"("\u00e9")", value("\"\xc3\xa9\"")},
    {R"("\u00E9")", value("\"\xc3\xa9\"")},
    {R"("\u4e2d")", value("\"\xe4\xb8\xad\"")},
    {R"("\uAbCd")", value("\"\xea\xaf\x8d\"")},
    {R"("\uFFFF")", value("\"\xef\xbf\xbf\"")},
    {R"("\uFDD0")", value("\"\xef\xb7\x90\"")},
    {R"("\uFEFF")", value("\"\xef\xbb\xbf\"")},  // a byte-order mark is a character inside a string
    {R"("\u2028")", value("\"\xe2\x80\xa8\"")},
    // Escaped control characters, quote, backslash, solidus and DEL.
    {R"("\u0000")", kAsWritten},
    {R"("a\u0000b")", kAsWritten},
    {R"("\u0007")", kAsWritten},
    {R"("\u001f")", kAsWritten},
    {R"("\u001F")", value(R"("\u001f")")},
    {R"("\u0008\u000c\u000A")", value(R"("\b\f\n")")},
    {R"("\u0022")", value(R"("\"")")},
    {R"("\u005c")", value(R"("\\")")},
    {R"("\u002F")", value(R"("/")")},
    {R"("\u007f")", value("\"\x7f\"")},
    // Surrogate pairs: the first and last of the planes above the first.
    {R"("\uD800\uDC00")", value("\"\xf0\x90\x80\x80\"")},
    {R"("\uD83D\uDE00")", value("\"\xf0\x9f\x98\x80\"")},
    {R"("\ud834\udd1e")", value("\"\xf0\x9d\x84\x9e\"")},
    {R"("\uDBFF\uDFFF")", value("\"\xf4\x8f\xbf\xbf\"")},
    {R"("\uDBFF\uDFFE")", value("\"\xf4\x8f\xbf\xbe\"")},
    {R"("\uD83D\uDE00\uD83D\uDE00")", value("\"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\"")},
    {R"("\ud83d\ude00x")", value("\"\xf0\x9f\x98\x80x\"")},
    // Raw characters that need no escape: DEL and the line separators.
    {"\"\x7f\"", kAsWritten},
    {"\"\xe2\x80\xa8\xe2\x80\xa9\"", kAsWritten},
    // Unterminated.
    {R"(")", kInvalid},
    {R"("abc)", kInvalid},
    {R"("\")", kInvalid},
    {R"("abc\)", kInvalid},
    {R"("\\\")", kInvalid},
    {R"(["a)", kInvalid},
    {R"({"a":"b)", kInvalid},
    {R"({"a)", kInvalid},
    // Escapes the grammar does not have.
    {R"("\x41")", kInvalid},
    {R"("\a")", kInvalid},
    {R"("\v")", kInvalid},
    {R"("\0")", kInvalid},
    {R"("\'")", kInvalid},
    {R"("\ ")", kInvalid},
    {R"("\U0041")", kInvalid},
    {R"("\N")", kInvalid},
    {"\"\\\t\"", kInvalid},
    {"\"\\\xc3\xa9\"", kInvalid},
    {R"("\u")", kInvalid},
    {R"("\u00")", kInvalid},
    {R"("\u00e")", kInvalid},
    {R"("\u12G4")", kInvalid},
    {R"("\u-123")", kInvalid},
    {R"("\u 123")", kInvalid},
    {R"("\u+123")", kInvalid},
    {R"("\u{41}")", kInvalid},
    // Surrogates that are not a pair.
    {R"("\uD800")", kInvalid},
    {R"("\uDBFF")", kInvalid},
    {R"("\uDC00")", kInvalid},
    {R"("\uDFFF")", kInvalid},
    {R"("\uD800x")", kInvalid},
    {R"("\uD800\u0041")", kInvalid},
    {R"("\uD800\uD800")", kInvalid},
    {R"("\uDC00\uD800")", kInvalid},
    {R"("\uDE00\uD83D")", kInvalid},
    {R"("\uD800\n")", kInvalid},
    {R"("\uD800\\uDC00")", kInvalid},
    {R"("\uD800\")", kInvalid},
    {R"("\uD800\u")", kInvalid},
    {R"("\uD800\uDC")", kInvalid},
    {R"("\uD800\uDCxx")", kInvalid},
    {R"({"\uDC00":1})", kInvalid},
    // Control characters are escaped or refused.
    {"\"\x01\"", kInvalid},
    {"\"\b\"", kInvalid},
    {"\"a\tb\"", kInvalid},
    {"\"a\nb\"", kInvalid},
    {"\"\r\"", kInvalid},
    {"\"\f\"", kInvalid},
    {"\"\x1f\"", kInvalid},
    {"\"a\0b\""sv, kInvalid},
    {"{\"a\nb\":1}", kInvalid},
    // Not strings.
    {"'a'", kInvalid},
    {"abc", kInvalid},
    {R"("a"b)", kInvalid},
    {R"(""")", kInvalid},
    {R"(["a' ])", kInvalid},

    // ---- UTF-8 ----
    // The first and last character of each length.
    {"\"\xc2\x80\"", kAsWritten},
    {"\"\xdf\xbf\"", kAsWritten},
    {"\"\xe0\xa0\x80\"", kAsWritten},
    {"\"\xed\x9f\xbf\"", kAsWritten},  // the last before the surrogates
    {"\"\xee\x80\x80\"", kAsWritten},  // the first after them
    {"\"\xef\xbf\xbf\"", kAsWritten},
    {"\"\xf0\x90\x80\x80\"", kAsWritten},
    {"\"\xf4\x8f\xbf\xbf\"", kAsWritten},
    {"\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", kAsWritten},
    {"{\"\xe5\xad\xa6\":\"\xe4\xb9\xa0\"}", kAsWritten},
    {"\"\xef\xbb\xbf\"", kAsWritten},
    // Continuation bytes alone, lead bytes cut short.
    {"\"\x80\"", kInvalid},
    {"\"\xbf\"", kInvalid},
    {"\"\xc3\"", kInvalid},
    {"\"\xc3" "a\"", kInvalid},
    {"\"\xe4\xb8\"", kInvalid},
    {"\"\xf0\x9f\x98\"", kInvalid},
    {"\"\xc3\xa9\x80\"", kInvalid},
    {"\"\xe4\xb8\xad\xad\"", kInvalid},
    {"[\"\xe4\xb8", kInvalid},
    // Overlong forms, at their longest and at the edge of each length.
    {"\"\xc0\xaf\"", kInvalid},
    {"\"\xc0\x80\"", kInvalid},
    {"\"\xc1\xbf\"", kInvalid},
    {"\"\xe0\x80\xaf\"", kInvalid},
    {"\"\xe0\x9f\xbf\"", kInvalid},
    {"\"\xf0\x80\x80\xaf\"", kInvalid},
    {"\"\xf0\x8f\xbf\xbf\"", kInvalid},
    // Surrogates written as UTF-8, alone and as a pair.
    {"\"\xed\xa0\x80\"", kInvalid},
    {"\"\xed\xbf\xbf\"", kInvalid},
    {"\"\xed\xa0\xbd\xed\xb8\x80\"", kInvalid},
    // Past U+10FFFF, and bytes that never occur.
    {"\"\xf4\x90\x80\x80\"", kInvalid},
    {"\"\xf5\x80\x80\x80\"", kInvalid},
    {"\"\xf8\x88\x80\x80\x80\"", kInvalid},
    {"\"\xfc\x84\x80\x80\x80\x80\"", kInvalid},
    {"\"\xfe\"", kInvalid},
    {"\"\xff\"", kInvalid},
    {"\"caf\xe9\"", kInvalid},  // Latin-1
    // In a key, after an escape, and outside any string.
    {"{\"\xff\":1}", kInvalid},
    {"{\"a\x80\":1,}", kInvalid},
    {"\"\\n\xff\"", kInvalid},
    {"\"\\u00e9\xe9\"", kInvalid},
    {"\xc3\xa9", kInvalid},
    {"[\xff]", kInvalid},
    {"[1,\x80]", kInvalid},
    {"\xff", kInvalid},
    // A byte-order mark is not white space, nor is anything in another encoding.
    {"\xef\xbb\xbf{}", kInvalid},
    {"\xef\xbb\xbf", kInvalid},
    {"\xef\xbb\xbf\"a\"", kInvalid},
    {"\xef\xbb", kInvalid},
    {" \xef\xbb\xbf" "1", kInvalid},
    {"[\xef\xbb\xbf" "1]", kInvalid},
    {"\xff\xfe[\0]\0"sv, kInvalid},
    {"\xfe\xff\0[\0]"sv, kInvalid},
    {"\0\"\0a\0\""sv, kInvalid},

    // ---- white space: space, tab, line feed, carriage return, and nothing else ----
    {" 1", value("1")},
    {"1 ", value("1")},
    {"\t1\t", value("1")},
    {"\n1\n", value("1")},
    {"\r1\r", value("1")},
    {" \t\n\r1\r\n\t ", value("1")},
    {"[ ]", value("[]")},
    {"{ }", value("{}")},
    {"[ 1 , 2 ]", value("[1,2]")},
    {"[\n\t1\r\n]", value("[1]")},
    {"{ \"a\" : 1 , \"b\" : [ ] }", value(R"({"a":1,"b":[]})")},
    {"\r\n{\r\n\t\"a\":\r\n\t\ttrue\r\n}\r\n", value(R"({"a":true})")},
    {"\f1", kInvalid},
    {"1\f", kInvalid},
    {"[\f1]", kInvalid},
    {"\v1", kInvalid},
    {"[1\v]", kInvalid},
    {"{\"a\":\f1}", kInvalid},
    {"\xc2\xa0" "1", kInvalid},      // NO-BREAK SPACE
    {"1\xc2\xa0", kInvalid},
    {"[\xc2\xa0]", kInvalid},
    {"\xe2\x80\xa8" "1", kInvalid},  // LINE SEPARATOR
    {"\xe3\x80\x80" "1", kInvalid},  // IDEOGRAPHIC SPACE
    {"[\xe2\x81\xa0]", kInvalid},    // WORD JOINER
    {"\x1f" "1", kInvalid},
    {"1\0"sv, kInvalid},
    {"\0" "1"sv, kInvalid},
    {"[1,\0" "2]"sv, kInvalid},

    // ---- arrays ----
    {"[]", kAsWritten},
    {"[1]", kAsWritten},
    {"[1,2,3]", kAsWritten},
    {"[[]]", kAsWritten},
    {"[[[]]]", kAsWritten},
    {"[[],[[]],[]]", kAsWritten},
    {R"([1,"a",true,false,null,{},[]])", kAsWritten},
    {R"([{"a":[{}]}])", kAsWritten},
    {R"([""])", kAsWritten},
    {R"(["",""])", kAsWritten},
    {"[", kInvalid},
    {"]", kInvalid},
    {"[1", kInvalid},
    {"[1,", kInvalid},
    {"[1,2", kInvalid},
    {"[,", kInvalid},
    {"[,]", kInvalid},
    {"[,1]", kInvalid},
    {"[ ,1]", kInvalid},
    {"[1,]", kInvalid},
    {"[1, ]", kInvalid},
    {"[[],]", kInvalid},
    {"[1,,2]", kInvalid},
    {"[1,,]", kInvalid},
    {"[1 2]", kInvalid},
    {"[1;2]", kInvalid},
    {"[1:2]", kInvalid},
    {R"(["a":1])", kInvalid},
    {R"(["a" "b"])", kInvalid},
    {"[true false]", kInvalid},
    {"[[] []]", kInvalid},
    {"[1]]", kInvalid},
    {"[[]", kInvalid},
    {"[[1]", kInvalid},
    {"[}", kInvalid},
    {"[1}", kInvalid},
    {"[{]", kInvalid},
    {"[{}", kInvalid},
    {"[*]", kInvalid},
    {"[\"a\",\n4\n,1,", kInvalid},

    // ---- objects: keys are strings; repeated keys as the reader treats them ----
    {"{}", kAsWritten},
    {R"({"a":1})", kAsWritten},
    {R"({"a":1,"b":2})", kAsWritten},
    {R"({"b":1,"a":2})", value(R"({"a":2,"b":1})")},  // the writer orders keys by their bytes
    {R"({"a":1,"A":2})", value(R"({"A":2,"a":1})")},
    {R"({"":0})", kAsWritten},
    {R"({"1":1})", kAsWritten},
    {R"({"a b":null})", kAsWritten},
    {R"({"\u0000":1})", kAsWritten},
    {R"({"\u00e9":1})", value("{\"\xc3\xa9\":1}")},
    {R"({"a":{"b":{"c":{}}}})", kAsWritten},
    {R"({"a":[1,{"b":null}]})", kAsWritten},
    {R"([{"a":1},{"a":2}])", kAsWritten},  // the same key in two objects
    {R"({"a":{"a":1}})", kAsWritten},
    {R"({"a":1,"a":2})", value(R"({"a":2})"), kDuplicate},
    {R"({"a":1,"a":1})", value(R"({"a":1})"), kDuplicate},
    {R"({"a":1,"b":2,"a":3})", value(R"({"a":3,"b":2})"), kDuplicate},
    {R"({"a":1,"\u0061":2})", value(R"({"a":2})"), kDuplicate},  // the same key once decoded
    {R"({"":1,"":2})", value(R"({"":2})"), kDuplicate},
    {R"({"a":[],"a":{}})", value(R"({"a":{}})"), kDuplicate},
    {R"({"x":{"a":1,"a":2}})", value(R"({"x":{"a":2}})"), kDuplicate},
    {R"([{"a":{"b":1,"b":2},"a":3}])", value(R"([{"a":3}])"), kDuplicate},
    {R"({"a":1,"a":2,})", kInvalid},  // broken later: invalid before repeated
    {R"({"a":1,"a":2)", kInvalid},
    {"{", kInvalid},
    {"}", kInvalid},
    {R"({"a")", kInvalid},
    {R"({"a"})", kInvalid},
    {R"({"a":})", kInvalid},
    {R"({"a" 1})", kInvalid},
    {R"({"a"::1})", kInvalid},
    {R"({"a",1})", kInvalid},
    {R"({"a"=1})", kInvalid},
    {R"({"a"=>1})", kInvalid},
    {R"({"a":1:2})", kInvalid},
    {R"({:1})", kInvalid},
    {R"({"a":1,})", kInvalid},
    {R"({"a":1, })", kInvalid},
    {"{,}", kInvalid},
    {R"({,"a":1})", kInvalid},
    {R"({"a":1,,"b":2})", kInvalid},
    {R"({"a":1 "b":2})", kInvalid},
    {R"({"a":1;"b":2})", kInvalid},
    {R"({"a":1,"b"})", kInvalid},
    {R"({"a":1,"b":})", kInvalid},
    {"{a:1}", kInvalid},
    {"{1:1}", kInvalid},
    {"{-1:1}", kInvalid},
    {"{null:1}", kInvalid},
    {"{true:1}", kInvalid},
    {"{[]:1}", kInvalid},
    {"{{}:1}", kInvalid},
    {"{'a':1}", kInvalid},
    {R"({"a":'b'})", kInvalid},
    {R"({"a":undefined})", kInvalid},
    {R"({"a":1}})", kInvalid},
    {R"({"a":1])", kInvalid},
    {R"({"a":[})", kInvalid},
    {R"({"a":1)", kInvalid},
    {R"({"a":{})", kInvalid},
    {R"({"a":1/**/})", kInvalid},

    // ---- one value, then only white space ----
    {"1 2", kInvalid},
    {"0 0", kInvalid},
    {"1,", kInvalid},
    {"1]", kInvalid},
    {"1}", kInvalid},
    {R"("a""b")", kInvalid},
    {R"("a" "b")", kInvalid},
    {"null null", kInvalid},
    {"null,", kInvalid},
    {"true]", kInvalid},
    {"{}{}", kInvalid},
    {"[][]", kInvalid},
    {"{} {}", kInvalid},
    {"{}x", kInvalid},
    {"[1]#", kInvalid},
    {"1/", kInvalid},
    {R"({"a":1}/**/)", kInvalid},
    {R"({"a":1}//)", kInvalid},
    {"[1] // note", kInvalid},
    {"/* note */ 1", kInvalid},
    {"# note\n1", kInvalid},

    // ---- nothing at all ----
    {"", kInvalid},
    {" ", kInvalid},
    {"\n", kInvalid},
    {" \t\r\n", kInvalid},
};

// `levels` arrays, or arrays and objects by turns, around `inside` (nothing: the innermost
// is empty).
std::string nested(std::size_t levels, bool objects_too, std::string_view inside = "") {
  std::string text(inside);
  for (std::size_t level = 0; level < levels; ++level) {
    if (objects_too && level % 2 == 1) {
      text = text.empty() ? "{}" : R"({"k":)" + text + "}";
    } else {
      text = "[" + text + "]";
    }
  }
  return text;
}

}  // namespace

const std::vector<JsonGrammarCase>& json_grammar_cases() {
  static const std::vector<JsonGrammarCase> cases = [] {
    std::vector<JsonGrammarCase> out;
    const auto add = [&](std::string text, JsonReading reading, std::optional<JsonReading> strict = std::nullopt) {
      if (reading.accepted && reading.written_or_error.empty()) reading.written_or_error = text;
      out.push_back({std::move(text), std::move(reading), std::move(strict)});
    };
    for (const Row& row : kRows) add(std::string(row.text), row.reading, row.strict);
    // Nesting: the reader's limit is 127 levels. Past it a text is refused as too deep at
    // its first level too many, however it goes on, broken or not.
    for (const bool objects_too : {false, true}) {
      add(nested(127, objects_too), kAsWritten);
      add(nested(127, objects_too, "1"), kAsWritten);
      add(nested(128, objects_too), kTooDeep);
      add(nested(128, objects_too, "1"), kTooDeep);
    }
    const std::string deepest = nested(126, true);
    add("[" + deepest + "," + deepest + "]", kAsWritten);
    add(std::string(127, '['), kInvalid);
    add(nested(127, false, "1,"), kInvalid);
    add(std::string(128, '['), kTooDeep);
    add(std::string(128, '[') + "x", kTooDeep);
    add(std::string(128, '[') + "]", kTooDeep);
    add(R"({"a":1,"a":2,"b":)" + std::string(127, '['), kTooDeep);
    add(std::string(100000, '['), kTooDeep);
    return out;
  }();
  return cases;
}

}  // namespace quarvel::test
