#pragma once
// The checks on an exec_command call's arguments, and the short forms of its script and of
// its result that tool events show.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

namespace terminal_text {
inline constexpr std::string_view kMissingCommand = "缺少终端命令";
inline constexpr std::string_view kBlankCommand = "终端命令不能为空";
inline constexpr std::string_view kScriptTooLong = "脚本超过 64 KiB，请分段写入脚本文件，再执行该文件。";
inline constexpr std::string_view kInvisibleCharacters = "命令包含不可见控制字符，请移除这些字符再执行。";
inline constexpr std::string_view kBadTimeout = "命令时限应为 1 至 120 秒";
inline constexpr std::string_view kPreviewCut = "\n…（脚本预览已截断）";
}  // namespace terminal_text

inline constexpr std::size_t kMaxScriptBytes = 65'536;
inline constexpr std::size_t kMaxScriptPreviewBytes = 4'096;
inline constexpr std::size_t kMaxOutputPreviewBytes = 2'048;

struct TerminalRequest {
  std::string command;  // as sent, untrimmed
  std::uint32_t timeout_seconds = 60;
};

// "command" a non-blank string of at most 64 KiB without invisible control characters (a
// carriage return only before a line feed), "timeout_seconds" absent or an integer 1 to 120.
Result<TerminalRequest> check_terminal_command(const Json& arguments);

// The command when it fits in 4,096 bytes; else its head cut at a character boundary and a
// note that it was cut.
std::string clip_script_preview(std::string_view command);

struct TerminalSummary {
  std::string status;  // "completed" for exit code 0, else "failed"
  Json summary;        // {"command", "exitCode", "timedOut", "truncated", "preview"}
};

// The final tool event of a command from its arguments and its result value.
TerminalSummary summarize_terminal_result(const Json& arguments, const Json& result);

}  // namespace quarvel
