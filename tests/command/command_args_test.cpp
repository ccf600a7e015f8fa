// Argument decoding: one table of (arguments, reader, key) -> value or error.
#include "command/command_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quarvel {
namespace {

// Each reader's result rendered as JSON: the value, {"absent":true}, or {"error":TEXT}.
using Reader = std::function<Json(const CommandArgs&, std::string_view)>;

// Renders a plain Result as JSON: an error becomes {"error": text}, and a value is converted
// directly.
template <class T>
Json show(const Result<T>& result) {
  if (!result) return Json{{"error", result.error()}};
  return Json(*result);
}
// For optional readers this overload is more specialized than the one above, so partial ordering
// picks it; an empty optional renders as {"absent": true}, which keeps an absent key apart from a
// decoding error in the table.
template <class T>
Json show(const Result<std::optional<T>>& result) {
  if (!result) return Json{{"error", result.error()}};
  if (!*result) return Json{{"absent", true}};
  return Json(**result);
}

// There is one Reader per CommandArgs accessor; each calls its accessor and renders the result
// through show, so one table can mix accessors with different result types.
const Reader kText = [](const CommandArgs& a, std::string_view k) { return show(a.text(k)); };
const Reader kOptText = [](const CommandArgs& a, std::string_view k) { return show(a.optional_text(k)); };
const Reader kInt = [](const CommandArgs& a, std::string_view k) { return show(a.integer(k)); };
const Reader kOptInt = [](const CommandArgs& a, std::string_view k) { return show(a.optional_integer(k)); };
const Reader kUint = [](const CommandArgs& a, std::string_view k) { return show(a.unsigned_integer(k)); };
const Reader kBool = [](const CommandArgs& a, std::string_view k) { return show(a.boolean(k)); };
const Reader kOptBool = [](const CommandArgs& a, std::string_view k) { return show(a.optional_boolean(k)); };
const Reader kObject = [](const CommandArgs& a, std::string_view k) { return show(a.object(k)); };
const Reader kList = [](const CommandArgs& a, std::string_view k) { return show(a.list(k)); };
const Reader kTexts = [](const CommandArgs& a, std::string_view k) { return show(a.text_list(k)); };
const Reader kOptTexts = [](const CommandArgs& a, std::string_view k) { return show(a.optional_text_list(k)); };
const Reader kValue = [](const CommandArgs& a, std::string_view k) { return show(a.value(k)); };
const Reader kOptValue = [](const CommandArgs& a, std::string_view k) { return show(a.optional_value(k)); };
// A channel has no JSON form of its own, so a decoded channel renders as its id under "channel".
const Reader kChannel = [](const CommandArgs& a, std::string_view k) {
  auto channel = a.channel(k);
  if (!channel) return Json{{"error", channel.error()}};
  return Json{{"channel", channel->id()}};
};

// One row of the table holds the raw JSON arguments, the reader to apply along with its name for
// messages, the key it reads, and the expected rendering.
struct Case {
  const char* args;
  const char* reader_name;
  Reader reader;
  const char* key;
  // A value, {"absent":true}, or {"error":PART} where PART must occur in the error text.
  const char* expected;
};

// Expands a reader variable into its stringized name followed by the variable itself, which fills
// reader_name and reader together.
#define READER(r) #r, r

TEST(CommandArgs, DecodesRequiredOptionalNullWrongTypeAndNonObjectArguments) {
  // Rows cover exact values, absence, null, wrong types, non-object arguments and range limits.
  // 9223372036854775807 is the largest signed 64-bit value and 18446744073709551615 the largest
  // unsigned one. Channel ids stop at 9007199254740991, which is 2^53 − 1, the largest whole
  // number a double holds exactly.
  const std::vector<Case> cases = {
      // Text.
      {R"({"accessId":"a-1"})", READER(kText), "accessId", R"("a-1")"},
      {R"({"accessId":""})", READER(kText), "accessId", R"("")"},
      {R"({})", READER(kText), "accessId", R"({"error":"missing required key"})"},
      {R"({"accessId":null})", READER(kText), "accessId", R"({"error":"expected a string, found null"})"},
      {R"({"accessId":5})", READER(kText), "accessId", R"({"error":"expected a string, found a whole number"})"},
      {R"({"accessid":"a-1"})", READER(kText), "accessId", R"({"error":"missing required key"})"},
      {R"({"access_id":"a-1"})", READER(kText), "accessId", R"({"error":"missing required key"})"},
      {R"({"accessId":"a-1","extra":[1,{"x":null}],"more":true})", READER(kText), "accessId", R"("a-1")"},
      {R"({"phase":null})", READER(kOptText), "phase", R"({"absent":true})"},
      {R"({})", READER(kOptText), "phase", R"({"absent":true})"},
      {R"({"phase":"window"})", READER(kOptText), "phase", R"("window")"},
      {R"({"phase":1})", READER(kOptText), "phase", R"({"error":"expected a string"})"},
      {R"({"phase":["window"]})", READER(kOptText), "phase", R"({"error":"found a list"})"},
      // Not an object: every key is missing.
      {R"([{"accessId":"a-1"}])", READER(kText), "accessId", R"({"error":"missing required key"})"},
      {R"("accessId")", READER(kText), "accessId", R"({"error":"missing required key"})"},
      {R"(null)", READER(kText), "accessId", R"({"error":"missing required key"})"},
      {R"(7)", READER(kOptText), "phase", R"({"absent":true})"},
      {R"([])", READER(kOptValue), "answers", R"({"absent":true})"},
      // Whole numbers.
      {R"({"n":-3})", READER(kInt), "n", R"(-3)"},
      {R"({"n":9223372036854775807})", READER(kInt), "n", R"(9223372036854775807)"},
      {R"({"n":9223372036854775808})", READER(kInt), "n", R"({"error":"out of range"})"},
      {R"({"n":1.0})", READER(kInt), "n", R"({"error":"expected a whole number, found a fractional number"})"},
      {R"({"n":"1"})", READER(kInt), "n", R"({"error":"expected a whole number, found a string"})"},
      {R"({"n":true})", READER(kInt), "n", R"({"error":"found a boolean"})"},
      {R"({"n":null})", READER(kOptInt), "n", R"({"absent":true})"},
      {R"({"n":2.5})", READER(kOptInt), "n", R"({"error":"fractional"})"},
      {R"({"n":18446744073709551615})", READER(kUint), "n", R"(18446744073709551615)"},
      {R"({"n":-1})", READER(kUint), "n", R"({"error":"expected a whole number of 0 or more"})"},
      // Booleans.
      {R"({"approved":false})", READER(kBool), "approved", R"(false)"},
      {R"({"approved":0})", READER(kBool), "approved", R"({"error":"expected a boolean"})"},
      {R"({"approved":"true"})", READER(kBool), "approved", R"({"error":"expected a boolean"})"},
      {R"({"approved":null})", READER(kBool), "approved", R"({"error":"found null"})"},
      {R"({})", READER(kOptBool), "approved", R"({"absent":true})"},
      // Objects and lists.
      {R"({"settings":{"a":1}})", READER(kObject), "settings", R"({"a":1})"},
      {R"({"settings":[]})", READER(kObject), "settings", R"({"error":"expected an object, found a list"})"},
      {R"({"ids":[]})", READER(kList), "ids", R"([])"},
      {R"({"ids":{}})", READER(kList), "ids", R"({"error":"expected a list, found an object"})"},
      {R"({"ids":["a","b"]})", READER(kTexts), "ids", R"(["a","b"])"},
      {R"({"ids":["a",2]})", READER(kTexts), "ids", R"({"error":"found a whole number in it"})"},
      {R"({"ids":"a"})", READER(kTexts), "ids", R"({"error":"expected a list of strings"})"},
      {R"({"ids":null})", READER(kOptTexts), "ids", R"({"absent":true})"},
      // Any JSON value: only a missing key fails the required form.
      {R"({"preferences":null})", READER(kValue), "preferences", R"(null)"},
      {R"({"preferences":[1,"x"]})", READER(kValue), "preferences", R"([1,"x"])"},
      {R"({})", READER(kValue), "preferences", R"({"error":"missing required key"})"},
      {R"({"answers":null})", READER(kOptValue), "answers", R"({"absent":true})"},
      {R"({"answers":{"q":1}})", READER(kOptValue), "answers", R"({"q":1})"},
      // Channels are whole-number ids a page can hold exactly.
      {R"({"channel":0})", READER(kChannel), "channel", R"({"channel":0})"},
      {R"({"channel":9007199254740991})", READER(kChannel), "channel", R"({"channel":9007199254740991})"},
      {R"({"channel":9007199254740992})", READER(kChannel), "channel", R"({"error":"expected a channel id"})"},
      {R"({"channel":-1})", READER(kChannel), "channel", R"({"error":"expected a channel id"})"},
      {R"({"channel":1.5})", READER(kChannel), "channel", R"({"error":"expected a channel id"})"},
      {R"({"channel":"7"})", READER(kChannel), "channel", R"({"error":"expected a channel id"})"},
      {R"({"channel":null})", READER(kChannel), "channel", R"({"error":"expected a channel id, found null"})"},
      {R"({})", READER(kChannel), "progress", R"({"error":"missing required key"})"},
  };
  for (const auto& c : cases) {
    // Each row parses its arguments freshly and wraps them under the command name probe_command,
    // which every error text must then name.
    Json args = Json::parse(c.args);
    CommandArgs reader("probe_command", args);
    Json got = c.reader(reader, c.key);
    Json expected = Json::parse(c.expected);
    // The label names the reader, the key and the arguments, so a failing row can be found in the
    // table.
    std::string label = std::string(c.reader_name) + " " + c.key + " of " + c.args;
    // An expected error is matched by substring, so a row states only the part it cares about, for
    // example "fractional" for 2.5; the full text must also quote the command and the key in
    // backticks.
    if (expected.is_object() && expected.contains("error")) {
      ASSERT_TRUE(got.is_object() && got.contains("error")) << label << " gave " << got.dump();
      const auto& text = got["error"].get_ref<const std::string&>();
      EXPECT_NE(text.find(expected["error"].get<std::string>()), std::string::npos) << label << ": " << text;
      EXPECT_NE(text.find("`probe_command`"), std::string::npos) << label << " must name the command: " << text;
      EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << label << " must name the key";
    } else {
      // Values must match exactly, and absence is shown as {"absent":true}.
      EXPECT_EQ(got, expected) << label;
      // 1 and 1.0 differ: a decoded whole number must stay one.
      EXPECT_EQ(got.is_number_float(), expected.is_number_float()) << label;
    }
  }
}

// Sends from two channels decoded from one argument object reach the same sink, each tagged with
// its own id, 41 or 42.
TEST(CommandArgs, ChannelSendsReachTheCallsSinkWithTheirId) {
  std::vector<Json> delivered;
  std::vector<std::string> texts;
  // The sink keeps both the raw text it was given and a parsed record carrying the channel id, and
  // it returns an empty Status, which counts as a delivered send.
  ChannelSink sink = [&](ChannelId id, std::string_view json_text) -> Status {
    texts.emplace_back(json_text);
    delivered.push_back(Json{{"id", id}, {"message", Json::parse(json_text)}});
    return {};
  };
  Json args = Json::parse(R"({"channel":41,"progress":42})");
  // Passing a sink is what lets decoded channels send; both ids here come from the same arguments.
  CommandArgs reader("local_agent_send", args, sink);
  auto channel = reader.channel("channel");
  auto progress = reader.channel("progress");
  ASSERT_TRUE(channel && progress);
  ASSERT_TRUE(channel->send(Json{{"type", "delta"}}));
  // A bare number is a valid message; it arrives as the text 100.
  ASSERT_TRUE(progress->send(Json(100)));
  EXPECT_EQ(delivered, Json::parse(R"([{"id":41,"message":{"type":"delta"}},{"id":42,"message":100}])"));
  // A record whose member order is fixed goes as the caller wrote it.
  ASSERT_TRUE(channel->send_json_text(R"({"type":"delta","text":"abc"})"));
  // The texts appear in send order as compact serializations, and the pre-serialized record
  // arrives exactly as written, member order included.
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"type":"delta"})", "100", R"({"type":"delta","text":"abc"})"}));

  // An id built in C++ is a signed number; it names the same channel.
  Json built{{"channel", 41}};
  // Decoding works on arguments built in code as well as on parsed ones, and it yields the same id
  // 41.
  auto from_code = CommandArgs("local_agent_send", built, sink).channel("channel");
  ASSERT_TRUE(from_code.has_value()) << from_code.error();
  EXPECT_EQ(from_code->id(), 41u);

  // Without a sink the channel still decodes, but each of its sends returns a failure.
  CommandArgs unsinkable("local_agent_send", args);
  auto closed = unsinkable.channel("channel");
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->send(Json(1)).has_value()) << "a channel without a page to go to fails its sends";
}

}  // namespace
}  // namespace quarvel
