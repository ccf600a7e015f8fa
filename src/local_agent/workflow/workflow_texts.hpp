#pragma once
// The workflow runner's failure texts, sent to the parent in the failure line.
#include <string_view>

namespace quarvel::workflow_text {

inline constexpr std::string_view kLineOutOfRange = "工作流数据超出范围";
inline constexpr std::string_view kLineInvalid = "工作流数据无效";
inline constexpr std::string_view kScriptInvalid = "脚本无效或过长";
inline constexpr std::string_view kSourceFailed = "工作流脚本语法错误或执行超时";
inline constexpr std::string_view kTooManySteps = "工作流步骤过多";
inline constexpr std::string_view kStepTimedOut = "工作流计算超时";
inline constexpr std::string_view kJobFailed = "工作流执行失败";
inline constexpr std::string_view kNoSnapshot = "工作流无法完成或返回无效数据";
inline constexpr std::string_view kOutputTooLarge = "工作流输出过大";
inline constexpr std::string_view kCannotResume = "工作流不能继续";

}  // namespace quarvel::workflow_text
