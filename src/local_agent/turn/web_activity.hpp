#pragma once
// The gateway's report of its own web searches and page fetches inside a streamed reply,
// read into the tool event that shows the step ("web_search" or "web_fetch"). The turn
// driver counts the steps of a turn and records the events.
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "local_agent/turn/tool_events.hpp"

namespace quarvel {

namespace web_text {
inline constexpr std::string_view kTooManyWebSteps = "本轮联网步骤过多";
inline constexpr std::string_view kSearchNotDone = "搜索未完成";
inline constexpr std::string_view kPageNotRead = "未能读取网页";
}  // namespace web_text

// Web steps of one turn; the next one fails the turn with kTooManyWebSteps.
inline constexpr std::size_t kMaxWebSteps = 64;
// Sources kept in one search's event.
inline constexpr std::size_t kMaxSearchSources = 5;

// The tool event for "/choices/0/web_activity" of a stream chunk; none when the chunk has
// no activity, or its tool name or id is not one we know (the chunk is still used).
std::optional<ToolEvent> read_web_activity(const Json& chunk);

}  // namespace quarvel
