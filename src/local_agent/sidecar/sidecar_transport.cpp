/*
 * Frames JSON messages as single lines and moves them over the harness's pipes. Each stream
 * failure becomes either a run-level loss (cancel or run deadline) or a harness error with a user
 * text. Send and receive both check the run's bounds first. They then wait until the earlier of
 * the run's deadline and the harness's message wait, and which bound was earlier decides who owns
 * a timeout. sidecar_wait ends the exchange by killing the process and waiting for it.
 */
#include "local_agent/sidecar/sidecar_transport.hpp"

#include <chrono>
#include <utility>

#include "local_agent/sidecar/sidecar_texts.hpp"

namespace quarvel {
namespace {

// A harness failure always carries one of the sidecar texts, copied into an owned string.
SidecarError harness_error(std::string_view text) { return {SidecarFailure::harness, std::string(text)}; }

// Run-level losses carry an empty text, in keeping with SidecarError's rule that only `harness`
// has one.
std::unexpected<SidecarError> lost_to(SidecarFailure kind) { return std::unexpected(SidecarError{kind, {}}); }

// Cancel first, then the run's deadline; nothing when the operation may go on.
std::optional<SidecarFailure> run_over(const RunBounds& run) {
  if (run.cancel.stop_requested()) return SidecarFailure::cancelled;
  if (std::chrono::steady_clock::now() >= run.deadline) return SidecarFailure::run_deadline;
  return std::nullopt;
}

// Whichever comes first of the run's deadline and the harness's own wait.
struct Wait {
  Deadline until;
  bool run_decides;  // the run's deadline is the earlier one
};

Wait wait_for(const HarnessProcess& harness, const RunBounds& run) {
  const Deadline own = std::chrono::steady_clock::now() + harness.message_wait();
  // Ties go to the run. With the run's deadline 10 s away and a 10 s message wait, `run_decides`
  // is true, and a timeout is reported as run_deadline.
  return run.deadline <= own ? Wait{run.deadline, true} : Wait{own, false};
}

}  // namespace

std::optional<std::string> frame_message(const Json& message, std::size_t max_json_bytes) {
  // One spare byte is requested so the line feed appended next fits after the JSON.
  auto frame = write_json_within(message, {.max_bytes = max_json_bytes, .spare_bytes = 1});
  if (!frame) return std::nullopt;
  frame->push_back('\n');
  return std::move(*frame);
}

SidecarResult<void> sidecar_send(HarnessProcess& harness, const Json& message, const RunBounds& run) {
  if (auto over = run_over(run)) return lost_to(*over);
  // The message is framed before anything is written, so a too-large message leaves the pipe
  // untouched.
  auto frame = frame_message(message);
  if (!frame) return std::unexpected(harness_error(sidecar_text::kMessageTooLarge));
  const Wait wait = wait_for(harness, run);
  auto written = harness.process().write_all(*frame, wait.until, run.cancel);
  if (written) return {};
  switch (written.error().kind) {
    case StreamErrorKind::cancelled: return lost_to(SidecarFailure::cancelled);
    case StreamErrorKind::timed_out:
      // The same timed_out kind means the run ran out when the run's deadline was the earlier
      // bound; otherwise the harness was too slow to take the message.
      if (wait.run_decides) return lost_to(SidecarFailure::run_deadline);
      return std::unexpected(harness_error(sidecar_text::kSendTimedOut));
    // Any other write failure is reported as the harness having closed.
    default: return std::unexpected(harness_error(sidecar_text::kHarnessClosed));
  }
}

SidecarResult<Json> sidecar_recv(HarnessProcess& harness, const RunBounds& run) {
  if (auto over = run_over(run)) return lost_to(*over);
  const Wait wait = wait_for(harness, run);
  auto line = harness.process().read_line(kMaxSidecarJsonBytes, wait.until, run.cancel);
  if (!line) {
    switch (line.error().kind) {
      case StreamErrorKind::cancelled: return lost_to(SidecarFailure::cancelled);
      case StreamErrorKind::timed_out:
        if (wait.run_decides) return lost_to(SidecarFailure::run_deadline);
        return std::unexpected(harness_error(sidecar_text::kReplyTimedOut));
      case StreamErrorKind::end_of_input: return std::unexpected(harness_error(sidecar_text::kHarnessExited));
      case StreamErrorKind::too_long:
      case StreamErrorKind::incomplete: return std::unexpected(harness_error(sidecar_text::kLineTooLongOrCut));
      // io_error leaves the switch and falls through to the broken-connection text below.
      case StreamErrorKind::io_error: break;
    }
    return std::unexpected(harness_error(sidecar_text::kConnectionBroken));
  }
  auto value = parse_json(*line);  // white space around the value, a carriage return included, is fine
  if (!value) return std::unexpected(harness_error(sidecar_text::kNotJson));
  return std::move(*value);
}

void sidecar_wait(HarnessProcess& harness) {
  // The harness is killed without its input being closed first and is then awaited with no
  // deadline, so this blocks until the process has ended.
  harness.process().kill();
  (void)harness.process().wait(kNoDeadline);
}

}  // namespace quarvel
