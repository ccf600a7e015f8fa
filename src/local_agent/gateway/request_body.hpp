#pragma once
// The chat-completions body a model call sends: the harness's body folded, checked, given
// the chat's settings and encoded within the size limit.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_store/turn_settings.hpp"

namespace quarvel {

inline constexpr std::string_view kModelRequestNotObject = "模型请求格式无效";
inline constexpr std::string_view kModelRequestRefused = "本轮模型请求格式或上下文长度无效";
inline constexpr std::string_view kModelRequestUnencodable = "模型请求编码失败";
inline constexpr std::string_view kModelRequestTooLarge = "本轮上下文超过 8 MiB，请缩小附件或对话范围";

inline constexpr std::size_t kMaxModelRequestBytes = 8'388'608;
// The harness always writes this model; the chat's settings decide the one sent.
inline constexpr std::string_view kHarnessModelPlaceholder = "quarvel-sabrel";

// Folds the history (history_folding.hpp), checks the shape the harness must keep, then sets
// "model" and "reasoning_effort" from the settings and "web_search": true when `web_search`
// holds, and returns the compact JSON text. The body is changed in place.
Result<std::string> prepare_model_request_body(Json& body, const TurnSettings& settings, bool web_search);

}  // namespace quarvel
