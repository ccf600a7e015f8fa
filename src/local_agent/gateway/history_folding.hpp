#pragma once
// Folding an over-long message history into a digest before it goes to the gateway. The
// system message and the last user message are never folded; rounds of earlier messages are
// folded oldest first until the history fits its budget and the message count, then replaced
// by one summary pair (summary_messages.hpp).
#include <cstddef>

#include "common/json.hpp"

namespace quarvel {

inline constexpr std::size_t kHistoryBudgetBytes = 196'608;
inline constexpr std::size_t kMaxHistoryBudgetBytes = 524'288;
inline constexpr std::size_t kMaxModelMessages = 256;

// The bytes a message counts against the budget: its string "content" (or the "text" strings
// of its content parts), the "function"."arguments" strings of its "tool_calls" and its
// "reasoning_content" string. Anything missing or of another type counts 0.
std::size_t message_size(const Json& message);

// Folds the body's "messages" in place when the messages and the compact "tools" text pass
// 196,608 bytes or the list holds more than 256 messages. Leaves the body unchanged when it
// fits, when its first message is not "system", or when it has no user message after the first.
void fold_history(Json& body);

}  // namespace quarvel
