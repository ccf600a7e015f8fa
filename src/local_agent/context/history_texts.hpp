#pragma once
// How earlier messages of a chat are shown to the model: a user message as its words and
// the metadata of its attachments, a reply as its text and a compact summary of the tool
// calls that completed in its turn. Pure functions over the messages load_chat gives.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent_store/message_limits.hpp"

namespace quarvel {

inline constexpr std::string_view kAttachmentMetadataHeader = "\n\n本机附件（元数据）\n";
inline constexpr std::string_view kUnfinishedReplyNote = "这轮回复未完成。以下操作已保存。";
inline constexpr std::string_view kToolSummaryHeader = "\n\n已完成的工具操作（摘要）\n";
inline constexpr std::string_view kMessageContentInvalid = "本机消息内容无效";

inline constexpr std::size_t kEarlierTextBytes = 196'608;
inline constexpr std::size_t kListedAttachments = 16;
inline constexpr std::size_t kListedToolEntries = 8;

// The part of a completed tool event that tells the model what changed: the history entry
// of the tool's table entry (tools/history_entries.hpp); none for other tools and failed calls.
std::optional<Json> compact_tool_entry(const Json& event);

// Whether a completed call of the tool changed something worth keeping an unfinished turn for.
bool is_state_changing_tool(std::string_view name);
// Whether the tool works on material of this computer.
bool is_local_tool(std::string_view name);

// The words trimmed and cut to `limit` bytes, then the attachment metadata of the first 16
// attachment elements. kMessageContentInvalid when "content" is not a text.
Result<std::string> user_history_text(const Json& message, std::size_t limit);

// The reply text with the summary of the last 8 tool entries. A turn that did not complete is
// shown as kUnfinishedReplyNote with its summary when it changed something; none otherwise.
std::optional<std::string> assistant_history_content(const Json& message);

}  // namespace quarvel
