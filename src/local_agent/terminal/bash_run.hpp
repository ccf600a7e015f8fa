#pragma once
// One terminal command: a fresh bash, without profile or rc files, in a session of its own
// below a job guard (common/process/child_process.hpp), reads the whole script and then runs it with
// its input at an end. It runs in our own namespaces, as in the user's own terminal: it sees
// and may do what the user may. Both output streams are read to their end while bash runs,
// keeping the first 8,192 bytes of each. When bash exits or the limit passes, the whole tree
// it started is ended before the pipes are drained, whatever it did to its guard (what a
// killed guard leaves passes to us), so nothing it left behind outlives the call or holds it
// open. A process the user may not signal (one the user's own sudo or pkexec gave root's ids)
// is left running, as the user's own terminal would leave it: the call waits for neither it
// nor the pipes it holds, and it is reaped when it ends. The call answers within its limit and
// the guard's grace.
//
// Blocking; any thread. Two reader threads per run.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_wake.hpp"
#include "common/json.hpp"

namespace quarvel {

namespace bash_text {
inline constexpr std::string_view kShellName = "bash";
inline constexpr std::string_view kCannotStartPrefix = "无法启动 ";  // then the shell, "：" and the system's text
inline constexpr std::string_view kCannotContain = "无法保护本机智能体进程";
inline constexpr std::string_view kResultUnknown = "UNKNOWN: 无法读回完整的命令结果，请先核对已产生的更改：";
}  // namespace bash_text

inline constexpr std::string_view kBashProgram = "/bin/bash";
inline constexpr std::size_t kKeptOutputBytes = 8'192;
inline constexpr std::size_t kOutputReadBytes = 4'096;
// Processes and threads a command may add to what its user already runs.
inline constexpr std::uint64_t kExtraProcesses = 1'000;

struct BashRun {
  std::string script;  // as the model wrote it; "\r\n" reaches bash as "\n"
  std::filesystem::path folder;
  std::vector<std::pair<std::string, std::string>> environment;  // exactly these
  std::chrono::milliseconds limit{60'000};
  std::stop_token cancel;          // the run's cancel signal
  Deadline run_deadline = kNoDeadline;  // the run's own end
  std::filesystem::path shell{kBashProgram};
};

struct BashOutput {
  std::optional<std::int32_t> exit_code;  // none after the limit; 128 + N for a fatal signal N
  bool timed_out = false;
  bool truncated = false;       // a stream exceeded its kept bytes; always after the limit
  std::string standard_output;  // kept bytes as read
  std::string standard_error;
};

struct BashFailure {
  bool stopped = false;  // the run was cancelled or reached its deadline: the run's text applies
  std::string text;      // otherwise the call's error text
};

std::expected<BashOutput, BashFailure> run_bash_script(const BashRun& run);

// {"exitCode", "timedOut", "truncated", "stdout", "stderr"}, the streams as UTF-8 with every
// invalid sequence replaced.
Json bash_result_json(const BashOutput& output);

// The argument bash gets after "-c": reads the script from standard input, moves its input
// to an end, then runs it.
std::string_view bash_bootstrap();

}  // namespace quarvel
