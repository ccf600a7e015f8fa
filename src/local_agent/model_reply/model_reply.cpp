/*
 * Folds streamed chat-completion chunks into a ModelReply and later hands out its finished tool
 * calls. Both chunk forms go through parse_model_reply, which reduces a chunk to ChoiceParts for
 * fold_choice. fold_choice appends text and reasoning, folds each tool-call fragment into
 * reply.pending by its index, and passes a string finish reason to record_finish_reason. That
 * function empties the pending map, decides from the reason whether the reply is complete or
 * carries tool calls, and parses each call's argument text into an object. take_pending_tool_call
 * then removes one finished call per matching request, comparing arguments with strictly_equal.
 */
#include "local_agent/model_reply/model_reply.hpp"

#include <set>

#include "common/json_members.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> malformed() { return fail(std::string(kModelReplyMalformed)); }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Integers (of either sign) compare by value; an integer never equals a fraction.
bool same_number(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float();
  if (a_float != b.is_number_float()) return false;
  if (a_float) return a.get<double>() == b.get<double>();
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  // In a mixed pair a negative signed value never matches. Example: signed -1 against unsigned
  // 18446744073709551615 fails the >= 0 test, though the cast alone would make them equal.
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

// Recursion is bounded by the reply's arguments, which the reader limits to 127 levels.
bool strictly_equal(const Json& a, const Json& b) {
  // Numbers are tested before the type test because a signed and an unsigned integer have
  // different value_t types yet may be equal.
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      // Equal sizes plus every key of `a` found in `b` means the two key sets are the same.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !strictly_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      // Strings, booleans and null use the library's own equality.
      return a == b;
  }
}

Status fold_tool_call_fragment(ModelReply& reply, const Json& fragment) {
  const auto index = non_negative_integer(member_or_null(fragment, "index"));
  // The index must be a non-negative integer below kMaxToolCallsPerReply. Example: index 16 is
  // malformed.
  if (!index || *index >= kMaxToolCallsPerReply) return malformed();
  const Json& type = member_or_null(fragment, "type");
  if (!type.is_null() && (!type.is_string() || type.get_ref<const std::string&>() != "function")) return malformed();

  // operator[] creates the entry on the first fragment for an index. A fragment carrying only
  // arguments can therefore open a call; whether it has an id and a name is checked only at the
  // finish.
  PendingToolCall& entry = reply.pending[*index];
  if (const Json& id = member_or_null(fragment, "id"); !id.is_null()) {
    if (!id.is_string()) return malformed();
    const auto& text = id.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxToolCallIdBytes) return malformed();
    // The first fragment that names an id fixes it. Later fragments may repeat that id but never
    // change it.
    if (entry.id.empty()) {
      entry.id = text;
    } else if (entry.id != text) {
      return malformed();
    }
  }
  const Json& function = member_or_null(fragment, "function");
  // Name and argument pieces are appended across fragments, each against its own cap.
  if (auto appended = append_reply_text(member_or_null(function, "name"), entry.name, kMaxToolNameBytes); !appended) {
    return appended;
  }
  return append_reply_text(member_or_null(function, "arguments"), entry.arguments, kMaxToolArgumentsBytes);
}

// The appending rule for a string already known to be one.
Status append_text(std::string_view text, std::string& buffer, std::size_t cap) {
  // Testing text.size() > cap first keeps cap - text.size() from wrapping. Example: cap 64, buffer
  // 60, text 5 gives 60 > 59, so the text is too large.
  if (text.size() > cap || buffer.size() > cap - text.size()) return fail(std::string(kModelReplyTooLarge));
  buffer.append(text);
  return {};
}

struct TextPart {
  ModelChunk::Text kind = ModelChunk::Text::none;
  std::string_view text;
};

TextPart text_part(const Json& value) {
  if (value.is_null()) return {};
  // A non-null, non-string value is marked `other` so that fold_choice can reject it.
  if (!value.is_string()) return {ModelChunk::Text::other, {}};
  return {ModelChunk::Text::string, value.get_ref<const std::string&>()};
}

// What folding reads of a chunk's only choice, from either form of the chunk.
struct ChoiceParts {
  TextPart content;
  const std::string* reasoning;  // when a string
  const Json& tool_calls;
  const std::string* finish_reason;  // when a string
};

Result<std::vector<ToolCall>> finished_tool_calls(const std::map<std::uint64_t, PendingToolCall>& entries) {
  std::vector<ToolCall> calls;
  std::set<std::string_view> ids;
  // The map iterates in index order, so calls come out sorted by index even when their fragments
  // arrived out of order.
  for (const auto& [index, entry] : entries) {
    // Each call needs a non-empty id, unique within the reply, and a non-empty name.
    if (entry.id.empty() || !ids.insert(entry.id).second || entry.name.empty()) return malformed();
    Json arguments = Json::object();
    // Empty argument text becomes {}; any other text must parse to an object.
    if (!entry.arguments.empty()) {
      auto parsed = parse_json(entry.arguments);
      if (!parsed || !parsed->is_object()) return malformed();
      arguments = std::move(*parsed);
    }
    calls.push_back(ToolCall{entry.name, std::move(arguments), entry.id, entry.arguments});
  }
  return calls;
}

Status fold_choice(ModelReply& reply, const ChoiceParts& parts) {
  // Content of a wrong type fails before anything from this chunk is appended.
  if (parts.content.kind == ModelChunk::Text::other) return malformed();
  if (parts.content.kind == ModelChunk::Text::string) {
    if (auto appended = append_text(parts.content.text, reply.text, kMaxReplyTextBytes); !appended) return appended;
  }
  if (parts.reasoning != nullptr) {
    // The append result is dropped, so reasoning can never fail the reply.
    static_cast<void>(append_text(*parts.reasoning, reply.reasoning, kMaxReplyTextBytes));
  }
  if (!parts.tool_calls.is_null()) {
    if (!parts.tool_calls.is_array()) return malformed();
    for (const Json& fragment : parts.tool_calls) {
      if (auto folded = fold_tool_call_fragment(reply, fragment); !folded) return folded;
    }
  }
  // The finish is recorded after this chunk's fragments are folded, so fragments that arrive in
  // the finishing chunk still count.
  if (parts.finish_reason != nullptr) return record_finish_reason(reply, *parts.finish_reason);
  return {};
}

}  // namespace

Status append_reply_text(const Json& value, std::string& buffer, std::size_t cap) {
  if (value.is_null()) return {};
  if (!value.is_string()) return malformed();
  return append_text(value.get_ref<const std::string&>(), buffer, cap);
}

Status parse_model_reply(ModelReply& reply, const Json& chunk) {
  const Json& choices = member_or_null(chunk, "choices");
  if (!choices.is_array()) return malformed();
  // A chunk with no choices, such as the usage chunk, folds nothing, even after the finish.
  if (choices.empty()) return {};
  if (reply.finished || choices.size() > 1) return malformed();

  const Json& choice = choices[0];
  const Json& delta = member_or_null(choice, "delta");
  const Json& reason = member_or_null(choice, "finish_reason");
  // Unlike content, a reasoning_content that is not a string is skipped rather than rejected.
  const Json& reasoning = member_or_null(delta, "reasoning_content");
  return fold_choice(reply, ChoiceParts{text_part(member_or_null(delta, "content")),
                                        reasoning.is_string() ? &reasoning.get_ref<const std::string&>() : nullptr,
                                        member_or_null(delta, "tool_calls"),
                                        reason.is_string() ? &reason.get_ref<const std::string&>() : nullptr});
}

Status parse_model_reply(ModelReply& reply, const ModelChunk& chunk) {
  // A chunk built as a whole value is folded from that value; otherwise the parts the checker
  // copied out are used.
  if (chunk.value) return parse_model_reply(reply, *chunk.value);
  if (chunk.choices == 0) return {};
  if (reply.finished || chunk.choices > 1) return malformed();
  return fold_choice(reply, ChoiceParts{TextPart{chunk.content, chunk.content_text},
                                        chunk.reasoning ? &chunk.reasoning_text : nullptr, chunk.tool_calls,
                                        chunk.finish_reason ? &*chunk.finish_reason : nullptr});
}

Status record_finish_reason(ModelReply& reply, std::string_view reason) {
  // `finished` is set before the verdict, so even a malformed finish refuses every later chunk
  // that has a choice.
  reply.finished = true;
  // Pending calls are moved out and cleared whatever the reason, so none survive the finish.
  const std::map<std::uint64_t, PendingToolCall> entries = std::move(reply.pending);
  reply.pending.clear();
  if (reason == "stop") {
    if (!entries.empty() || is_blank(reply.text)) return malformed();
    reply.complete = true;
    return {};
  }
  if (reason == "length") {
    if (is_blank(reply.text)) return malformed();
    reply.complete = true;  // calls cut off mid-way are dropped
    return {};
  }
  // Any other reason, or "tool_calls" with no pending call, is malformed.
  if (reason == "tool_calls" && !entries.empty()) {
    auto calls = finished_tool_calls(entries);
    if (!calls) return fail(calls.error());
    reply.tool_calls = std::move(*calls);
    return {};
  }
  return malformed();
}

Result<std::string> take_pending_tool_call(ModelReply& reply, std::string_view name, const Json& arguments) {
  for (auto it = reply.tool_calls.begin(); it != reply.tool_calls.end(); ++it) {
    // The first match in index order is taken. Its argument text is moved out before the element
    // is erased.
    if (it->name == name && strictly_equal(it->arguments, arguments)) {
      std::string text = std::move(it->arguments_text);
      reply.tool_calls.erase(it);
      return text;
    }
  }
  return fail(std::string(kToolCallNotInReply));
}

}  // namespace quarvel
