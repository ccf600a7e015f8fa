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
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !strictly_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

Status fold_tool_call_fragment(ModelReply& reply, const Json& fragment) {
  const auto index = non_negative_integer(member_or_null(fragment, "index"));
  if (!index || *index >= kMaxToolCallsPerReply) return malformed();
  const Json& type = member_or_null(fragment, "type");
  if (!type.is_null() && (!type.is_string() || type.get_ref<const std::string&>() != "function")) return malformed();

  PendingToolCall& entry = reply.pending[*index];
  if (const Json& id = member_or_null(fragment, "id"); !id.is_null()) {
    if (!id.is_string()) return malformed();
    const auto& text = id.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxToolCallIdBytes) return malformed();
    if (entry.id.empty()) {
      entry.id = text;
    } else if (entry.id != text) {
      return malformed();
    }
  }
  const Json& function = member_or_null(fragment, "function");
  if (auto appended = append_reply_text(member_or_null(function, "name"), entry.name, kMaxToolNameBytes); !appended) {
    return appended;
  }
  return append_reply_text(member_or_null(function, "arguments"), entry.arguments, kMaxToolArgumentsBytes);
}

Result<std::vector<ToolCall>> finished_tool_calls(const std::map<std::uint64_t, PendingToolCall>& entries) {
  std::vector<ToolCall> calls;
  std::set<std::string_view> ids;
  for (const auto& [index, entry] : entries) {
    if (entry.id.empty() || !ids.insert(entry.id).second || entry.name.empty()) return malformed();
    Json arguments = Json::object();
    if (!entry.arguments.empty()) {
      auto parsed = parse_json(entry.arguments);
      if (!parsed || !parsed->is_object()) return malformed();
      arguments = std::move(*parsed);
    }
    calls.push_back(ToolCall{entry.name, std::move(arguments), entry.id, entry.arguments});
  }
  return calls;
}

}  // namespace

Status append_reply_text(const Json& value, std::string& buffer, std::size_t cap) {
  if (value.is_null()) return {};
  if (!value.is_string()) return malformed();
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > cap || buffer.size() > cap - text.size()) return fail(std::string(kModelReplyTooLarge));
  buffer.append(text);
  return {};
}

Status parse_model_reply(ModelReply& reply, const Json& chunk) {
  const Json& choices = member_or_null(chunk, "choices");
  if (!choices.is_array()) return malformed();
  if (choices.empty()) return {};
  if (reply.finished || choices.size() > 1) return malformed();

  const Json& choice = choices[0];
  const Json& delta = member_or_null(choice, "delta");
  if (auto appended = append_reply_text(member_or_null(delta, "content"), reply.text, kMaxReplyTextBytes); !appended) {
    return appended;
  }
  if (const Json& reasoning = member_or_null(delta, "reasoning_content"); reasoning.is_string()) {
    static_cast<void>(append_reply_text(reasoning, reply.reasoning, kMaxReplyTextBytes));
  }
  if (const Json& fragments = member_or_null(delta, "tool_calls"); !fragments.is_null()) {
    if (!fragments.is_array()) return malformed();
    for (const Json& fragment : fragments) {
      if (auto folded = fold_tool_call_fragment(reply, fragment); !folded) return folded;
    }
  }
  if (const Json& reason = member_or_null(choice, "finish_reason"); reason.is_string()) {
    return record_finish_reason(reply, reason.get_ref<const std::string&>());
  }
  return {};
}

Status record_finish_reason(ModelReply& reply, std::string_view reason) {
  reply.finished = true;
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
    if (it->name == name && strictly_equal(it->arguments, arguments)) {
      std::string text = std::move(it->arguments_text);
      reply.tool_calls.erase(it);
      return text;
    }
  }
  return fail(std::string(kToolCallNotInReply));
}

}  // namespace quarvel
