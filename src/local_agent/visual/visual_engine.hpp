#pragma once
// The visual design engine: our Office generator started with "--visual-system" for one
// generation. The request goes to its standard input, the design comes back on its standard
// output, and a reason on its standard error when it exits non-zero. It keeps our
// environment and working folder and never outlives the call.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"

namespace quarvel {

namespace visual_text {
inline constexpr std::string_view kConflict = "项目的视觉规范已变化，请先读取当前版本。";
inline constexpr std::string_view kRequestTooLong = "设计简报过长";
inline constexpr std::string_view kCannotStart = "无法启动随包的视觉设计引擎";
inline constexpr std::string_view kTimedOut = "生成视觉规范超时";
inline constexpr std::string_view kFailedPrefix = "生成视觉规范失败：";
inline constexpr std::string_view kTryAgain = "请重试";
inline constexpr std::string_view kOutputTooLarge = "视觉引擎输出过大";
inline constexpr std::string_view kNotADesign = "视觉引擎返回的规范无效";
}  // namespace visual_text

inline constexpr std::chrono::seconds kVisualEngineLimit{30};
// Terminal commands carry the design in one environment variable, and no program starts
// with one over 128 KiB: the engine's design is held well below that.
inline constexpr std::size_t kMaxVisualEngineOutputBytes = 64 * 1024;
inline constexpr std::size_t kMaxVisualReasonChars = 180;

// Runs the engine (the turn's office_tool_path, sidecar/harness_process.hpp) once for
// `request` and returns its design: an object (a null reply counts as {}). Raced against
// the run: its cancel (run_text::kStopped) and deadline (run_text::kTimedOut) come first,
// then `limit` from the start (visual_text::kTimedOut); whatever ends the call first kills
// the engine. Blocks the calling thread.
Result<Json> generate_visual_spec(const std::filesystem::path& engine, std::string_view request, const RunSignal& run,
                                  std::chrono::milliseconds limit = kVisualEngineLimit);

}  // namespace quarvel
