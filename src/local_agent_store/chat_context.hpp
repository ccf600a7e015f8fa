#pragma once
// The piece of learning content a chat is tied to, once, when it is created. Stored as the
// chat's kind ("GENERAL", "GOAL", ...) and its trimmed reference.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kChatContextInvalid = "对话关联的学习内容无效";

struct ChatContext {
  std::string type;
  std::optional<std::string> ref_id;  // JSON null reads as absent
};

// What a chat row keeps of its context.
struct ChatKind {
  std::string kind;                   // chat_kind
  std::optional<std::string> ref_id;  // context_ref_id, trimmed; none for "GENERAL"
};

// An object with "type" (required text) and "refId" (text or null, optional) and no other
// key, or an array of exactly these two values. The refusal is the reader's text (English),
// naming the key or the expected "struct ChatContext".
Result<ChatContext> parse_chat_context(const Json& value);

// "GENERAL" without a reference, or one of "GOAL", "PLAN", "TASK", "REVIEW", "RESOURCE",
// "MILESTONE", "SESSION" with a reference that is, once trimmed of white space, 1 to 160
// bytes without control characters. The type is exact: not trimmed, case counts.
// Anything else: kChatContextInvalid.
Result<ChatKind> check_chat_context(const ChatContext& context);

}  // namespace quarvel
