#pragma once
// The parent side of a scripted workflow: a copy of this program in its workflow mode runs
// the script and, round by round, asks for sub-agent tasks, which the delegate runs. The
// runner never outlives the call: every way out drops its handle, which kills it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/process/mode_child.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/workflow/workflow_delegate.hpp"

namespace quarvel {

namespace workflow_script_text {
inline constexpr std::string_view kScriptInvalid = "工作流脚本无效";
inline constexpr std::string_view kInputTooLarge = "工作流输入过大";
inline constexpr std::string_view kCannotStart = "无法启动工作流计算器";
inline constexpr std::string_view kTimedOut = "工作流计算超时";
inline constexpr std::string_view kIncomplete = "工作流未完整返回";
inline constexpr std::string_view kInvalidLine = "工作流响应无效";
inline constexpr std::string_view kNoTasks = "工作流未返回任务";
inline constexpr std::string_view kOverTaskLimit = "工作流超出四项委派限额";
inline constexpr std::string_view kNoReceipt = "子任务没有回执";
// The reading layer's own text for output that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
}  // namespace workflow_script_text

inline constexpr std::size_t kMaxWorkflowInputBytes = 163'839;  // before its line feed
inline constexpr std::size_t kMaxWorkflowLineBytes = 163'840;   // a runner's line with its line feed
inline constexpr std::size_t kMaxWorkflowDelegations = 4;
inline constexpr std::size_t kMaxWorkflowErrorChars = 320;
// From the start of each read: the runner computes, nothing else runs meanwhile.
inline constexpr std::chrono::seconds kWorkflowLineWait{4};

// Which program plays the runner (mode_child.hpp); empty: this executable in its workflow mode.
using WorkflowProgram = ModeChildProgram;

// Runs arguments["script"] with arguments["args"] (null when missing) in the runner, raced
// against the run: check_run_cancelled first (nothing starts when it fails); then every wait
// (the runner's lines and each delegation) ends at the run's cancel (run_text::kStopped) or
// deadline (run_text::kTimedOut). A run that has left Runs drops out of the race. The result
// is {"entries": the runner's progress, "summary", "value"}. Blocks the calling thread.
Result<Json> run_workflow_script(const Json& arguments, const RunSignal& run,
                                 const std::shared_ptr<WorkflowDelegate>& delegate,
                                 const WorkflowProgram& program = {});

}  // namespace quarvel
