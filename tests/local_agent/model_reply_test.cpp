// Folding chunks into a reply: text and tool-call fragments under their caps, the finish
// reasons, and taking the finished tool calls one by one.
#include "local_agent/model_reply/model_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// The exact error text that parse_model_reply returns for a bad shape or an unusable finish. Every
// test below compares whole strings, so any change to the wording in the reader must be made here
// too.
constexpr const char* kMalformed = "模型返回的工具调用或回复格式无效";
// The exact error text returned when text, a name or arguments would grow past their byte cap. The
// caps are pinned at their exact edges in TextNamesAndArgumentsStayWithinTheirCaps.
constexpr const char* kTooLarge = "模型回复或工具参数超过本轮上限";

// Builds a chunk with one choice at index 0. The finish_reason defaults to JSON null, which the
// cases below treat as no finish yet, so plain text chunks leave the reply open.
Json chunk(Json delta, Json finish_reason = nullptr) {
  return Json{
      {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

Json text(const std::string& content) { return chunk({{"content", content}}); }

// Wraps one tool-call fragment as the single entry of delta.tool_calls.
Json fragment(Json call) { return chunk({{"tool_calls", Json::array({std::move(call)})}}); }

// A null id leaves the "id" key out entirely, for follow-up fragments or calls that never get one.
// An empty name or arguments string still sets its key.
Json call_fragment(int index, const char* id, const char* name, const char* arguments) {
  Json call{{"index", index}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  if (id != nullptr) call["id"] = id;
  return call;
}

// Folds the chunks in order; the first error, if any.
std::optional<std::string> fold(ModelReply& reply, const std::vector<Json>& chunks) {
  // Stops at the first error, so later chunks are never applied. The reply keeps whatever was
  // folded before that point, and the cap test relies on this when it folds into the same reply
  // again.
  for (const auto& c : chunks) {
    if (auto folded = parse_model_reply(reply, c); !folded) return folded.error();
  }
  return std::nullopt;
}

// Each case checks three things: the error, whether the reply counts as complete, and how many
// finished tool calls it holds. "stop" needs non-blank text, and the ideographic space U+3000
// counts as blank. "length" keeps the text and drops the calls. A choice after "stop" errors, yet
// complete stays true from the earlier finish. A finish reason of 5 neither errors nor finishes.
TEST(ModelReply, TheFinishReasonDecidesWhatTheReplyIs) {
  struct Case {
    const char* name;
    std::vector<Json> chunks;
    std::optional<std::string> error;
    bool complete;
    std::size_t tool_calls;
  };
  const Json read_call = fragment(call_fragment(0, "call_1", "read", R"({"path":"a.md"})"));
  const std::vector<Case> cases = {
      {"stop with text", {text("好的"), chunk(Json::object(), "stop")}, std::nullopt, true, 0},
      {"stop with white space only", {text(" \n\u3000"), chunk(Json::object(), "stop")}, kMalformed, false, 0},
      {"stop with no text", {chunk(Json::object(), "stop")}, kMalformed, false, 0},
      {"stop with a pending call", {text("好"), read_call, chunk(Json::object(), "stop")}, kMalformed, false, 0},
      {"length keeps the text and drops the calls",
       {text("一半"), read_call, chunk(Json::object(), "length")},
       std::nullopt,
       true,
       0},
      {"length with no text", {chunk(Json::object(), "length")}, kMalformed, false, 0},
      {"tool_calls with a call", {read_call, chunk(Json::object(), "tool_calls")}, std::nullopt, false, 1},
      {"tool_calls with none", {text("好"), chunk(Json::object(), "tool_calls")}, kMalformed, false, 0},
      {"content_filter", {text("好"), chunk(Json::object(), "content_filter")}, kMalformed, false, 0},
      {"insufficient_system_resource",
       {text("好"), chunk(Json::object(), "insufficient_system_resource")},
       kMalformed,
       false,
       0},
      {"a choice after the finish", {text("好"), chunk(Json::object(), "stop"), text("又")}, kMalformed, true, 0},
      {"the usage chunk changes nothing",
       {text("好"), chunk(Json::object(), "stop"), Json{{"choices", Json::array()}}},
       std::nullopt,
       true,
       0},
      {"a finish reason that is no text changes nothing",
       {text("好"), chunk(Json::object(), 5)},
       std::nullopt,
       false,
       0},
      {"two choices",
       {Json{{"choices", Json::array({text("a")["choices"][0], text("b")["choices"][0]})}}},
       kMalformed,
       false,
       0},
      {"choices not an array", {Json{{"choices", "x"}}}, kMalformed, false, 0},
      {"content not a string", {chunk({{"content", 5}})}, kMalformed, false, 0},
      {"a null content adds nothing",
       {chunk({{"content", nullptr}}), text("好"), chunk(Json::object(), "stop")},
       std::nullopt,
       true,
       0},
  };
  for (const auto& c : cases) {
    ModelReply reply;
    auto error = fold(reply, c.chunks);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(reply.complete, c.complete) << c.name;
    EXPECT_EQ(reply.tool_calls.size(), c.tool_calls) << c.name;
    // Rule held in every case: once the reply is finished, no tool call is left pending.
    EXPECT_TRUE(reply.pending.empty() || !reply.finished) << c.name;
  }
}

// Fragments are keyed by index and may arrive interleaved. Name pieces join ("gr" + "ep" gives
// grep), and so do argument pieces ("{\"pa" + "th\":1}" gives {"path":1}). The finished calls come
// out in index order 0, 1, 2, even though index 1 arrived first. Repeating the same id on a later
// fragment is accepted.
TEST(ModelReply, ToolCallsArriveInFragments) {
  ModelReply reply;
  auto error =
      fold(reply, {
                      fragment(call_fragment(1, "call_b", "gr", "")),
                      fragment(call_fragment(0, "call_a", "read", "{\"pa")),
                      fragment(Json{{"index", 1}, {"function", {{"name", "ep"}, {"arguments", "{}"}}}}),
                      fragment(Json{{"index", 0}, {"id", "call_a"}, {"function", {{"arguments", "th\":1}"}}}}),
                      fragment(Json{{"index", 2}, {"id", "call_c"}, {"function", {{"name", "list_directory"}}}}),
                      chunk(Json::object(), "tool_calls"),
                  });
  ASSERT_FALSE(error.has_value()) << *error;
  ASSERT_EQ(reply.tool_calls.size(), 3u);
  EXPECT_EQ(reply.tool_calls[0].name, "read");
  EXPECT_EQ(reply.tool_calls[0].arguments, (Json{{"path", 1}}));
  EXPECT_EQ(reply.tool_calls[1].name, "grep");
  EXPECT_EQ(reply.tool_calls[1].arguments, Json::object());
  EXPECT_EQ(reply.tool_calls[2].name, "list_directory");
  // A call that never got arguments parses to the empty object, while its arguments_text stays the
  // empty string.
  EXPECT_EQ(reply.tool_calls[2].arguments, Json::object()) << "empty arguments are the empty object";
  EXPECT_TRUE(reply.pending.empty());
  // What the harness hands back to the model: each call's id and arguments as written.
  EXPECT_EQ(reply.tool_calls[0].id, "call_a");
  EXPECT_EQ(reply.tool_calls[0].arguments_text, "{\"path\":1}");
  EXPECT_EQ(reply.tool_calls[1].id, "call_b");
  EXPECT_EQ(reply.tool_calls[1].arguments_text, "{}");
  EXPECT_EQ(reply.tool_calls[2].arguments_text, "");
}

// reasoning_content that is a number or null is skipped without an error. Only the string pieces
// are joined, in arrival order.
TEST(ModelReply, ReasoningIsKeptButNeverChecked) {
  ModelReply reply;
  auto error = fold(reply, {chunk({{"reasoning_content", "先想"}}), chunk({{"reasoning_content", 5}}),
                            chunk({{"reasoning_content", nullptr}, {"content", "答"}}),
                            chunk({{"reasoning_content", "再想"}}), chunk(Json::object(), "stop")});
  ASSERT_FALSE(error.has_value()) << *error;
  EXPECT_EQ(reply.reasoning, "先想再想");
  EXPECT_EQ(reply.text, "答");
  EXPECT_TRUE(reply.complete);

  // Past the reply's cap the reasoning stops growing; the reply goes on.
  ModelReply long_one;
  // Each half is cap / 2 + 1 bytes, so two halves overshoot the cap by 2. The second half is
  // dropped whole rather than cut, no error is raised, and the later text and "stop" still
  // complete the reply.
  const std::string half(kMaxReplyTextBytes / 2 + 1, 'r');
  error = fold(long_one, {chunk({{"reasoning_content", half}}), chunk({{"reasoning_content", half}}), text("好"),
                          chunk(Json::object(), "stop")});
  ASSERT_FALSE(error.has_value()) << *error;
  EXPECT_EQ(long_one.reasoning, half);
  EXPECT_TRUE(long_one.complete);
}

// A null error pointer means the chunks must fold without an error. Tool indexes run from 0 to 15,
// and 1.0 is refused because it is not an integer. A null type is accepted. An id may not change
// and must be 1 to 128 bytes long. Arguments must parse to an object. Id and name are only
// required once the finish arrives, and ids must be unique.
TEST(ModelReply, BrokenToolCallFragmentsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Json> chunks;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"index 16", {fragment(call_fragment(16, "c", "read", "{}"))}, kMalformed},
      {"index 15 is the last",
       {fragment(call_fragment(15, "c", "read", "{}")), chunk(Json::object(), "tool_calls")},
       nullptr},
      {"index -1", {fragment(call_fragment(-1, "c", "read", "{}"))}, kMalformed},
      {"index 1.0", {fragment(Json{{"index", 1.0}, {"id", "c"}})}, kMalformed},
      {"no index", {fragment(Json{{"id", "c"}})}, kMalformed},
      {"a fragment that is no object", {fragment("call")}, kMalformed},
      {"type other than function", {fragment(Json{{"index", 0}, {"type", "code"}})}, kMalformed},
      {"a null type",
       {fragment(Json{{"index", 0}, {"type", nullptr}, {"id", "c"}, {"function", {{"name", "r"}}}}),
        chunk(Json::object(), "tool_calls")},
       nullptr},
      {"a changed id",
       {fragment(call_fragment(0, "a", "read", "")), fragment(call_fragment(0, "b", "", ""))},
       kMalformed},
      {"an empty id", {fragment(call_fragment(0, "", "read", ""))}, kMalformed},
      {"an id of 129 bytes", {fragment(call_fragment(0, std::string(129, 'i').c_str(), "read", ""))}, kMalformed},
      {"tool_calls not an array", {chunk({{"tool_calls", Json::object()}})}, kMalformed},
      {"a name that is no text", {fragment(Json{{"index", 0}, {"function", {{"name", 3}}}})}, kMalformed},
      {"arguments that are no object",
       {fragment(call_fragment(0, "c", "read", "[]")), chunk(Json::object(), "tool_calls")},
       kMalformed},
      {"arguments that are no JSON",
       {fragment(call_fragment(0, "c", "read", "{\"a\":")), chunk(Json::object(), "tool_calls")},
       kMalformed},
      {"a call without id at the finish",
       {fragment(call_fragment(0, nullptr, "read", "{}")), chunk(Json::object(), "tool_calls")},
       kMalformed},
      {"a call without name at the finish",
       {fragment(call_fragment(0, "c", "", "{}")), chunk(Json::object(), "tool_calls")},
       kMalformed},
      {"two calls with one id",
       {fragment(call_fragment(0, "same", "read", "{}")), fragment(call_fragment(1, "same", "grep", "{}")),
        chunk(Json::object(), "tool_calls")},
       kMalformed},
  };
  for (const auto& c : cases) {
    ModelReply reply;
    auto error = fold(reply, c.chunks);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.name << ": " << error.value_or("");
    } else {
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_EQ(*error, c.error) << c.name;
    }
  }
}

// Caps at their exact edges. Text is capped at 2,097,151 + 1 = 2,097,152 bytes, and one byte more
// fails while leaving the buffer untouched. A name is capped at 64 bytes, so appending "x" to 64
// bytes fails. Arguments are capped at 65,536 × 2 = 131,072 bytes, and one more space fails.
TEST(ModelReply, TextNamesAndArgumentsStayWithinTheirCaps) {
  {
    ModelReply reply;
    EXPECT_FALSE(fold(reply, {text(std::string(2'097'151, 'a')), text("b")}).has_value());
    EXPECT_EQ(reply.text.size(), 2'097'152u) << "exactly 2 MiB of text";
    EXPECT_EQ(fold(reply, {text("c")}), kTooLarge);
    EXPECT_EQ(reply.text.size(), 2'097'152u) << "what came before stays";
  }
  {
    ModelReply reply;
    EXPECT_FALSE(fold(reply, {fragment(call_fragment(0, "c", std::string(64, 'n').c_str(), ""))}).has_value());
    EXPECT_EQ(fold(reply, {fragment(Json{{"index", 0}, {"function", {{"name", "x"}}}})}), kTooLarge);
  }
  {
    ModelReply reply;
    const std::string half(65'536, ' ');
    EXPECT_FALSE(fold(reply, {fragment(call_fragment(0, "c", "read", half.c_str())),
                              fragment(Json{{"index", 0}, {"function", {{"arguments", half}}}})})
                     .has_value());
    // pending is keyed by the fragment's index, so slot 0 holds the joined arguments before any
    // finish.
    EXPECT_EQ(reply.pending[0].arguments.size(), 131'072u);
    EXPECT_EQ(fold(reply, {fragment(Json{{"index", 0}, {"function", {{"arguments", " "}}}})}), kTooLarge);
  }
}

TEST(ModelReply, AppendReplyTextRule) {
  std::string buffer = "ab";
  // A null piece is a successful no-op. A string is appended only while the total stays within the
  // limit: "ab" + "cd" makes 4, which fits, and one more "e" would make 5 > 4. A piece that is
  // neither null nor a string is malformed.
  EXPECT_TRUE(append_reply_text(nullptr, buffer, 4).has_value());
  EXPECT_EQ(buffer, "ab");
  EXPECT_TRUE(append_reply_text("cd", buffer, 4).has_value());
  EXPECT_EQ(buffer, "abcd");
  auto over = append_reply_text("e", buffer, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kTooLarge);
  auto wrong = append_reply_text(Json::array(), buffer, 4);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), kMalformed);
}

// take_pending_tool_call matches the name and compares arguments strictly. An integer is not a
// float of equal value, a string is not a number, and an extra or missing member fails, as does an
// array in another order. Only the key order of objects may differ.
TEST(ModelReply, EachToolCallIsTakenOnceAndComparedStrictly) {
  ModelReply reply;
  auto error = fold(reply, {
                               fragment(call_fragment(0, "c1", "read", R"({"path":"a.md","limit":1})")),
                               fragment(call_fragment(1, "c2", "read", R"({"limit":1,"path":"a.md"})")),
                               fragment(call_fragment(2, "c3", "grep", R"({"n":-2,"x":[1.5,null,true]})")),
                               chunk(Json::object(), "tool_calls"),
                           });
  ASSERT_FALSE(error.has_value()) << *error;
  ASSERT_EQ(reply.tool_calls.size(), 3u);

  const char* mismatch = "本机智能体请求的操作与本轮模型调用不一致";
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
  };
  // None of these lookups may match any of the three calls.
  const std::vector<Case> refused = {
      {"1.0 is not 1", "read", R"({"path":"a.md","limit":1.0})"},
      {"\"1\" is not 1", "read", R"({"path":"a.md","limit":"1"})"},
      {"a member more", "read", R"({"path":"a.md","limit":1,"x":null})"},
      {"a member less", "read", R"({"path":"a.md"})"},
      {"another name", "write", R"({"path":"a.md","limit":1})"},
      {"-2.0 is not -2", "grep", R"({"n":-2.0,"x":[1.5,null,true]})"},
      {"an array in another order", "grep", R"({"n":-2,"x":[null,1.5,true]})"},
  };
  for (const auto& c : refused) {
    auto taken = take_pending_tool_call(reply, c.tool, parse_json(c.arguments).value());
    ASSERT_FALSE(taken.has_value()) << c.name;
    EXPECT_EQ(taken.error(), mismatch) << c.name;
  }
  // A refused lookup removes nothing, so all three calls remain.
  EXPECT_EQ(reply.tool_calls.size(), 3u);

  const Json read_arguments = parse_json(R"({"limit":1,"path":"a.md"})").value();
  ASSERT_TRUE(take_pending_tool_call(reply, "read", read_arguments).has_value()) << "key order does not matter";
  // c1 and c2 hold equal arguments, so two takes succeed and each removes one call. A third take
  // finds nothing left.
  ASSERT_TRUE(take_pending_tool_call(reply, "read", read_arguments).has_value()) << "the equal second call";
  auto third = take_pending_tool_call(reply, "read", read_arguments);
  ASSERT_FALSE(third.has_value()) << "each call is taken once";
  EXPECT_EQ(third.error(), mismatch);
  ASSERT_TRUE(take_pending_tool_call(reply, "grep", parse_json(R"({"x":[1.5,null,true],"n":-2})").value()).has_value());
  // Once every call has been taken, the list is empty.
  EXPECT_TRUE(reply.tool_calls.empty());
}

}  // namespace
}  // namespace quarvel
