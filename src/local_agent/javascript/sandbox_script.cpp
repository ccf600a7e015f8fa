#include "local_agent/javascript/sandbox_script.hpp"

#include <algorithm>

#include "common/process/child_process.hpp"
#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

inline constexpr std::string_view kEvaluateSwitch = "--quarvel-evaluate-js";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// After a wait of the exchange ended without its own result: the run's cancel and deadline
// are looked at first, then the exchange's limit, then what the exchange itself reported.
std::unexpected<std::string> exchange_failure(const StreamError& error, const RunSignal& run,
                                              std::string_view own_text) {
  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
  if (error.kind == StreamErrorKind::timed_out) return fail(sandbox_text::kTimedOut);
  return fail(own_text);
}

}  // namespace

Result<Json> run_sandbox_script(const Json& arguments, const RunSignal& run, const SandboxProgram& program) {
  const std::string* code = nullptr;
  if (arguments.is_object()) {
    const auto found = arguments.find("code");
    if (found != arguments.end() && found->is_string()) code = found->get_ptr<const std::string*>();
  }
  if (code == nullptr || code->size() > kMaxSandboxCodeBytes) return fail(sandbox_text::kCodeInvalid);

  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());

  Result<SandboxProgram> chosen = resolve_mode_child(program, kEvaluateSwitch);
  if (!chosen) return fail(sandbox_text::kNoProgramPath);

  Result<ChildProcess> child = spawn(mode_child_spec(*chosen));
  if (!child) return fail(sandbox_text::kCannotStart);

  // The exchange's own limit, or the run's deadline when that comes first: either way the
  // wait wakes in time for the race to decide.
  const auto limit = std::min(std::chrono::steady_clock::now() + kSandboxExchangeLimit, race_deadline(run));
  const RunWake wake(run);

  if (auto written = child->write_all(*code, limit, wake.token()); !written) {
    return exchange_failure(written.error(), run, sandbox_text::kCannotSubmit);
  }
  child->close_stdin();

  std::string output;
  if (auto read = child->read_to_end(kMaxSandboxAnswerBytes, limit, wake.token()); read) {
    output = std::move(*read);
  } else if (read.error().kind == StreamErrorKind::too_long) {
    if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
    return fail(sandbox_text::kOverLimit);
  } else {
    return exchange_failure(read.error(), run, sandbox_text::kChildGone);
  }

  auto status = child->wait(limit, wake.token());
  if (!status) return exchange_failure(status.error(), run, sandbox_text::kChildGone);
  // A cancel that came with the child's exit still wins.
  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
  if (!status->success()) return fail(sandbox_text::kOverLimit);

  Json answer = Json::parse(output, nullptr, false);
  if (answer.is_discarded()) return fail(sandbox_text::kInvalidAnswer);
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  }
  return answer;
}

}  // namespace quarvel
