#pragma once
// The texts of the run registry, the run commands, the page's agent events and reviews, as
// the page shows them.
#include <string_view>

namespace quarvel::run_text {

// The registry and every wait of a run.
inline constexpr std::string_view kRunsBusy = "本地任务繁忙";
inline constexpr std::string_view kStopped = "已停止本轮对话";
inline constexpr std::string_view kTimedOut = "本轮对话已超时";
inline constexpr std::string_view kChatBusy = "当前对话正在处理另一条消息";

// Steering.
inline constexpr std::string_view kSteerRunEnded = "本轮已结束，请重新发送";
inline constexpr std::string_view kSteerNotOpen = "本轮尚未开始或正在结束，请稍后再发送";
inline constexpr std::string_view kSteerTextRule = "请输入补充要求，单次最多 64 KiB";
inline constexpr std::string_view kSteerIdReused = "补充消息编号已被使用";
inline constexpr std::string_view kSteerLimitReached = "本轮已结束或补充要求已达到上限";

// Cancel.
inline constexpr std::string_view kRunIdInvalid = "任务编号无效";

// Reviews.
inline constexpr std::string_view kAnswerTooLong = "回答过长";
inline constexpr std::string_view kReviewGone = "这次操作确认已失效";
inline constexpr std::string_view kReviewOver = "这次操作确认已结束";
inline constexpr std::string_view kReviewClosed = "操作确认已关闭";
inline constexpr std::string_view kGoalFieldsInvalid = "目标字段无效";

// The page's channel.
inline constexpr std::string_view kChannelClosed = "对话窗口已关闭";

}  // namespace quarvel::run_text
