#include "local_agent/visual/visual_engine.hpp"

#include <algorithm>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "common/process/child_process.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

inline constexpr std::size_t kStderrTailBytes = 64 * 1024;

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }
std::unexpected<std::string> engine_failed(std::string_view reason) {
  return std::unexpected(std::string(visual_text::kFailedPrefix) + std::string(reason));
}

// After a wait that ended without its own result: the run first, then the engine's limit.
std::unexpected<std::string> wait_failure(const StreamError& error, const RunSignal& run) {
  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
  if (error.kind == StreamErrorKind::timed_out) return refuse(visual_text::kTimedOut);
  return std::unexpected(error.message);
}

// The last line of the engine's standard error that holds anything, without its line end,
// cut to 180 characters; "请重试" when there is none.
std::string failure_reason(std::string_view error_output) {
  const std::string text = to_valid_utf8(error_output);
  std::string_view rest = text;
  std::string_view last;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) last = line;
  }
  if (last.empty()) return std::string(visual_text::kTryAgain);
  return std::string(prefix_chars(last, kMaxVisualReasonChars));
}

// Reads the engine's standard error on its own thread, so that neither stream can fill up
// and stall the engine, keeping only its tail.
class ErrorTail {
 public:
  ErrorTail(ChildProcess& engine, Deadline until, std::stop_token run_stop)
      : forward_(std::move(run_stop), Forward{&stop_}),
        reader_([this, &engine, until] {
          for (;;) {
            auto chunk = engine.read_some(kStderrTailBytes, until, stop_.get_token(), ChildOutput::standard_error);
            if (!chunk) return;
            tail_ += *chunk;
            if (tail_.size() > kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
          }
        }) {}
  ~ErrorTail() { finish(); }

  // Stops reading and waits for the reader; the tail is then complete or abandoned.
  std::string finish() {
    stop_.request_stop();
    if (reader_.joinable()) reader_.join();
    return tail_;
  }
  // Waits for the end of standard error (the engine has exited).
  std::string drain() {
    if (reader_.joinable()) reader_.join();
    return tail_;
  }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };
  std::stop_source stop_;
  std::stop_callback<Forward> forward_;
  std::string tail_;
  std::thread reader_;  // last: started once everything it uses exists
};

}  // namespace

Result<Json> generate_visual_spec(const std::filesystem::path& engine, std::string_view request, const RunSignal& run,
                                  std::chrono::milliseconds limit) {
  ChildSpec spec;
  spec.program = engine;
  spec.arguments = {"--visual-system"};
  spec.inherit_environment = true;
  spec.stdin_mode = ChildStdio::pipe;
  spec.stdout_mode = ChildStdio::pipe;
  spec.stderr_mode = ChildStdio::pipe;
  Result<ChildProcess> child = spawn(spec);
  if (!child) return refuse(visual_text::kCannotStart);

  const Deadline until = std::min(std::chrono::steady_clock::now() + limit, race_deadline(run));
  const RunWake wake(run);
  // Declared after the child: joined before the handle drops, which kills the engine.
  ErrorTail errors(*child, until, wake.token());
  // Kills the engine on every early return, so the reader sees the end of its stream.
  struct KillOnReturn {
    ChildProcess& child;
    bool armed = true;
    ~KillOnReturn() {
      if (armed) child.kill();
    }
  } kill_on_return{*child};

  if (auto written = child->write_all(request, until, wake.token()); !written) return wait_failure(written.error(), run);
  child->close_stdin();

  auto output = child->read_to_end(kMaxVisualEngineOutputBytes, until, wake.token());
  if (!output) {
    if (output.error().kind == StreamErrorKind::too_long) {
      if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
      return engine_failed(visual_text::kOutputTooLarge);
    }
    return wait_failure(output.error(), run);
  }
  auto status = child->wait(until, wake.token());
  if (!status) return wait_failure(status.error(), run);
  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());

  if (!status->success()) {
    kill_on_return.armed = false;
    // What the engine's own children still hold open is not waited for.
    child->kill();
    return engine_failed(failure_reason(errors.drain()));
  }
  Result<Json> design = parse_json(*output);
  if (!design) return std::unexpected(design.error());
  if (design->is_null()) return Json::object();
  if (!design->is_object()) return engine_failed(visual_text::kNotADesign);
  return design;
}

}  // namespace quarvel
