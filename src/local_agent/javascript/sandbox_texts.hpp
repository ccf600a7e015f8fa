/*
 * The parent passes a child's {"error": text} on as its own error, so these texts reach the caller
 * unchanged.
 */
#pragma once
// The sandbox child's failure texts, sent to the parent in the result line.
#include <string_view>

namespace quarvel::sandbox_text {

inline constexpr std::string_view kInvalidInput = "输入无效";
// The text states the same 16 KiB bound as kSandboxMaxScriptBytes; the two must change together.
inline constexpr std::string_view kScriptSize = "代码应在 16 KiB 以内";
inline constexpr std::string_view kNoRuntime = "无法创建 JavaScript 环境";
inline constexpr std::string_view kTimedOut = "代码执行超时";
inline constexpr std::string_view kScriptFailed = "JavaScript 执行失败";
inline constexpr std::string_view kPromise = "请使用同步 JavaScript";
inline constexpr std::string_view kNotJson = "结果无法转换为 JSON";
inline constexpr std::string_view kNoValue = "请以可返回的表达式结束代码";
inline constexpr std::string_view kBadEncoding = "结果编码无效";
inline constexpr std::string_view kTooLarge = "计算结果过大，请返回摘要";
inline constexpr std::string_view kInvalidResult = "结果无效";

}  // namespace quarvel::sandbox_text
