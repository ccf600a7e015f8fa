/*
 * Reads a chat's context from JSON in either an object form or a two-element array form. It then
 * separately checks the context against the allowed kinds and turns it into the kind and trimmed
 * reference that a chat row keeps.
 */
#include "local_agent_store/chat_context.hpp"

#include <array>

#include "common/json_refusals.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kStructName = "struct ChatContext";
constexpr std::size_t kMaxRefBytes = 160;
constexpr std::array<std::string_view, 7> kKindsWithReference{"GOAL",     "PLAN",      "TASK",   "REVIEW",
                                                              "RESOURCE", "MILESTONE", "SESSION"};

Result<std::string> read_type(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_ref(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

Result<ChatContext> parse_chat_context(const Json& value) {
  ChatContext context;
  // Keys may come in any order; refId may be left out, and then it stays none.
  if (value.is_object()) {
    bool has_type = false;
    for (const auto& [key, member] : value.items()) {
      if (key == "type") {
        auto type = read_type(member);
        if (!type) return fail(type.error());
        context.type = std::move(*type);
        has_type = true;
      } else if (key == "refId") {
        auto ref = read_ref(member);
        if (!ref) return fail(ref.error());
        context.ref_id = std::move(*ref);
      } else {
        return fail(unknown_field(key, {"type", "refId"}));
      }
    }
    if (!has_type) return fail(missing_field("type"));
    return context;
  }
  if (value.is_array()) {
    // Too long and too short get different wording: three elements are refused as wanting fewer,
    // one element as wanting the two-element struct.
    if (value.size() > 2) return fail(invalid_length(value.size(), "fewer elements in array"));
    if (value.size() < 2) return fail(invalid_length(value.size(), std::string(kStructName) + " with 2 elements"));
    auto type = read_type(value[0]);
    if (!type) return fail(type.error());
    auto ref = read_ref(value[1]);
    if (!ref) return fail(ref.error());
    return ChatContext{std::move(*type), std::move(*ref)};
  }
  return fail(invalid_type(value, kStructName));
}

Result<ChatKind> check_chat_context(const ChatContext& context) {
  if (context.type == "GENERAL") {
    // A GENERAL chat with any reference, even an empty text, is refused.
    if (context.ref_id) return fail(std::string(kChatContextInvalid));
    return ChatKind{"GENERAL", std::nullopt};
  }
  bool known = false;
  for (std::string_view kind : kKindsWithReference) known = known || context.type == kind;
  // The reference must be valid UTF-8 before it is trimmed and measured.
  if (!known || !context.ref_id || !is_valid_utf8(*context.ref_id)) return fail(std::string(kChatContextInvalid));
  const std::string_view ref = trim_white_space(*context.ref_id);
  // Size is counted in bytes after trimming, so "  abc " is 3 bytes, and a reference of only white
  // space becomes empty and is refused.
  if (ref.empty() || ref.size() > kMaxRefBytes || has_control_chars(ref)) {
    return fail(std::string(kChatContextInvalid));
  }
  return ChatKind{context.type, std::string(ref)};
}

}  // namespace quarvel
