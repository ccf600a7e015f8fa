#pragma once
// The pair of messages that carries a summary of earlier conversation, placed directly
// after the system message of a model message list.
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

inline constexpr std::string_view kSummaryUserText = "（此前的对话记录）";
inline constexpr std::string_view kSummaryAssistantLead = "此前对话的摘要，供继续当前问题时参考：\n";

// `messages` is an array whose element 0 is the system message; the result is [system,
// {"role":"user",...}, {"role":"assistant", lead + summary}, the former messages 1 to end].
// Existing messages are moved, not copied.
void insert_summary_messages(Json& messages, std::string_view summary);

}  // namespace quarvel
