#pragma once
// The parent side of run_javascript: a fresh copy of this program in its sandbox mode gets
// the script on its standard input and answers one JSON document on its standard output.
// The child never outlives the call: every way out that is not its own exit drops the
// handle, which kills it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/process/mode_child.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"

namespace quarvel {

namespace sandbox_text {
inline constexpr std::string_view kCodeInvalid = "代码参数无效";
inline constexpr std::string_view kNoProgramPath = "无法定位本机运行组件";
inline constexpr std::string_view kCannotStart = "无法启动代码沙箱";
inline constexpr std::string_view kCannotConnect = "无法连接代码沙箱";
inline constexpr std::string_view kCannotSubmit = "无法提交代码";
inline constexpr std::string_view kChildGone = "代码沙箱已退出";
inline constexpr std::string_view kTimedOut = "代码执行超时";
inline constexpr std::string_view kOverLimit = "代码沙箱超过限制或异常退出";
inline constexpr std::string_view kInvalidAnswer = "沙箱返回无效结果";
}  // namespace sandbox_text

inline constexpr std::size_t kMaxSandboxCodeBytes = 16'384;
inline constexpr std::size_t kMaxSandboxAnswerBytes = 24'576;
// Counted from the child's start: writing the script, closing its input, its exit.
inline constexpr std::chrono::seconds kSandboxExchangeLimit{4};

// Which program plays the child (mode_child.hpp); empty: this executable in its sandbox mode.
using SandboxProgram = ModeChildProgram;

// Runs arguments["code"] in the sandbox child, raced against the run: check_run_cancelled
// first (nothing starts when it fails); then at every wake cancel (run_text::kStopped), the
// run's deadline (run_text::kTimedOut), then the exchange. A run that has left Runs drops
// out of the race and the exchange runs on to its own limit. The child's {"error": text}
// gives that text as the error; any other document is the result, unchanged. Blocks the
// calling thread.
Result<Json> run_sandbox_script(const Json& arguments, const RunSignal& run, const SandboxProgram& program = {});

}  // namespace quarvel
