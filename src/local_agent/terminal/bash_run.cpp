#include "local_agent/terminal/bash_run.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/process/child_process.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

// After the tree is ended whole its pipes reach their end at once; this only bounds a reader
// whose pipe some process outside the tree was handed. When the end left a process running
// (one its user may not signal), nothing is waited for: what the pipes hold is read, no more.
constexpr std::chrono::seconds kDrainGrace{2};

// `IFS= read -d ""` takes everything up to the end of input unchanged; the variable is gone
// before the first line of the script runs.
constexpr std::string_view kBootstrap =
    "IFS= read -r -d '' quarvel_script; exec 0</dev/null; eval \"unset -v quarvel_script\n$quarvel_script\"";

std::string with_line_feeds(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    out.push_back(script[i]);
  }
  return out;
}

// Reads one output stream to its end on a thread of its own, keeping its first bytes.
class StreamCapture {
 public:
  StreamCapture(ChildProcess& child, ChildOutput from)
      : child_(child),
        from_(from),
        reader_([this, &child, from](std::stop_token stop) { read_all(child, from, std::move(stop)); }) {}

  // Waits for the end of the stream until `until`, then stops reading either way, keeping
  // what the pipe holds by then.
  void finish(Deadline until) {
    {
      std::unique_lock lock(mutex_);
      ended_.wait_until(lock, until, [this] { return done_; });
    }
    reader_.request_stop();
    reader_.join();
    if (!at_end_) read_what_is_there();
  }
  void stop() {
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
  }

  std::string kept;
  bool truncated = false;
  std::optional<std::string> failure;  // an error other than the end of the stream

 private:
  void read_all(ChildProcess& child, ChildOutput from, std::stop_token stop) {
    while (read_once(child, from, kNoDeadline, stop)) {
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  // Reads one chunk and keeps what fits; false at the end of the stream, on a failure, or when
  // the wait is cut short.
  bool read_once(ChildProcess& child, ChildOutput from, Deadline until, std::stop_token stop) {
    auto chunk = child.read_some(kOutputReadBytes, until, std::move(stop), from);
    if (!chunk) {
      const StreamErrorKind kind = chunk.error().kind;
      at_end_ = kind != StreamErrorKind::cancelled && kind != StreamErrorKind::timed_out;
      if (at_end_ && kind != StreamErrorKind::end_of_input) failure = chunk.error().message;
      return false;
    }
    const std::size_t room = kKeptOutputBytes - kept.size();
    kept.append(chunk->data(), std::min(room, chunk->size()));
    if (chunk->size() > room) truncated = true;
    return true;
  }

  // What the pipe holds now, without waiting: a writer that lives on adds nothing more. Once
  // more arrived than is kept, the rest is of no use.
  void read_what_is_there() {
    const Deadline now = std::chrono::steady_clock::now();
    while (!truncated && read_once(child_, from_, now, {})) {
    }
  }

  ChildProcess& child_;
  ChildOutput from_;
  bool at_end_ = false;  // the stream ended or failed (else the reader was stopped first)
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::jthread reader_;  // last: started once everything it uses exists
};

std::unexpected<BashFailure> failed(std::string text) { return std::unexpected(BashFailure{false, std::move(text)}); }

std::int32_t exit_code_of(const ExitStatus& status) {
  if (status.code) return *status.code;
  return 128 + status.signal.value_or(0);
}

}  // namespace

std::string_view bash_bootstrap() { return kBootstrap; }

Json bash_result_json(const BashOutput& output) {
  return Json{{"exitCode", output.exit_code ? Json(*output.exit_code) : Json(nullptr)},
              {"timedOut", output.timed_out},
              {"truncated", output.truncated},
              {"stdout", to_valid_utf8(output.standard_output)},
              {"stderr", to_valid_utf8(output.standard_error)}};
}

std::expected<BashOutput, BashFailure> run_bash_script(const BashRun& run) {
  const std::string script = with_line_feeds(run.script);
  ChildSpec spec;
  spec.program = run.shell;
  spec.arguments = {"--noprofile", "--norc", "-c", std::string(kBootstrap)};
  spec.environment = run.environment;
  spec.working_folder = run.folder;
  spec.stdin_mode = ChildStdio::bytes;
  spec.stdin_bytes = {script};
  spec.stdout_mode = ChildStdio::pipe;
  spec.stderr_mode = ChildStdio::pipe;
  spec.contain_descendants = true;
  spec.new_session = true;
  spec.adopt_orphans = true;
  spec.added_process_limit = kExtraProcesses;

  const auto started_at = std::chrono::steady_clock::now();
  auto child = spawn_child(spec);
  if (!child) {
    if (child.error().step == SpawnStep::contain) return failed(std::string(bash_text::kCannotContain));
    const std::string reason =
        child.error().system_error != 0 ? std::strerror(child.error().system_error) : child.error().message;
    return failed(std::string(bash_text::kCannotStartPrefix) + std::string(bash_text::kShellName) + "：" + reason);
  }

  StreamCapture output(*child, ChildOutput::standard_output);
  StreamCapture errors(*child, ChildOutput::standard_error);
  const Deadline limit_end = started_at + run.limit;
  const Deadline until = std::min(limit_end, run.run_deadline);
  auto status = child->wait(until, run.cancel);
  // Whatever bash left running ends now, so the pipes reach their end, whatever the tree did
  // to its guard; but for what its user may not signal, which is left running.
  const bool ended_whole = child->end_tree();

  const bool limit_passed = !status && status.error().kind == StreamErrorKind::timed_out && until == limit_end;
  if (!status && !limit_passed) {
    output.stop();
    errors.stop();
    const StreamErrorKind kind = status.error().kind;
    if (kind == StreamErrorKind::cancelled || kind == StreamErrorKind::timed_out) {
      return std::unexpected(BashFailure{true, {}});
    }
    return failed(std::string(bash_text::kResultUnknown) + status.error().message);
  }
  const Deadline drained_by = std::chrono::steady_clock::now() + (ended_whole ? kDrainGrace : Deadline::duration{});
  output.finish(drained_by);
  errors.finish(drained_by);
  for (const StreamCapture* stream : {&output, &errors}) {
    if (stream->failure) return failed(std::string(bash_text::kResultUnknown) + *stream->failure);
  }

  BashOutput result;
  result.standard_output = std::move(output.kept);
  result.standard_error = std::move(errors.kept);
  if (limit_passed) {
    result.timed_out = true;
    result.truncated = true;
  } else {
    result.exit_code = exit_code_of(*status);
    result.truncated = output.truncated || errors.truncated;
  }
  return result;
}

}  // namespace quarvel
