#include "common/process/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/process/adopted_orphans.hpp"
#include "common/process/child_launch.hpp"
#include "common/process/child_process_state.hpp"

namespace quarvel {
namespace {

// Where no pidfd is available the exit is checked at this interval.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(10);
// How long a guard asked to end has to end its tree before it is killed: ending and reaping a
// thousand processes takes it milliseconds.
constexpr auto kGuardGrace = std::chrono::milliseconds(1000);

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the child never got its own group
}

ExitStatus exit_status_of(const siginfo_t& ended) {
  ExitStatus status;
  if (ended.si_code == CLD_EXITED) {
    status.code = ended.si_status;
  } else {
    status.signal = ended.si_status;
  }
  return status;
}

std::optional<PipeReader>& reader_of(ChildProcess::State& state, ChildOutput from) {
  return from == ChildOutput::standard_output ? state.output : state.error;
}

std::string_view name_of(ChildOutput from) {
  return from == ChildOutput::standard_output ? "standard output" : "standard error";
}

StreamError not_piped(std::string_view name) {
  return {StreamErrorKind::io_error, std::string(name) + " is not a pipe"};
}

// Asks the guard to end the contained tree; repeating it does no harm.
void ask_guard_to_end(const OwnedFd& lifeline) {
  if (!lifeline) return;
  const char end = 'K';
  [[maybe_unused]] auto sent = ::send(lifeline.get(), &end, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether the guard has ended by `until` (it stays unreaped).
bool guard_ended_by(const ChildProcess::State& state, Deadline until) {
  // Once its pidfd has polled readable the guard has exited: if it still cannot be waited for, a
  // tracer holds its exit, and the pidfd would end every poll at once.
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state.guard_pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return true;  // not ours to wait for: nothing left to end
    }
    if (info.si_pid != 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (state.guard_pidfd && !exited) {
      pollfd ended{state.guard_pidfd.get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      exited = ::poll(&ended, 1, static_cast<int>(left.count())) > 0;
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kExitCheckInterval, until - now));
    }
  }
}

// Asks the guard to end the tree and reaps it, killing it when it has not ended within the
// grace (a stopped guard takes SIGKILL too). A guard that did not end its whole tree (killed,
// without the list of its children, or left with children it may not signal: then it exits 1)
// leaves what it held to us when we adopt the child's orphans, and we end that, within a bound
// (common/process/adopted_orphans.hpp). A killed guard that has not ended within that bound
// either (asleep in the kernel, or its exit held by a tracer) is left to be reaped when it ends.
// Whether the whole tree ended and was reaped.
bool end_guarded_tree(ChildProcess::State& state) {
  if (state.guard_pid <= 0) return true;
  if (state.guard_reaped) return state.tree_whole;
  ask_guard_to_end(state.lifeline);
  bool ended = guard_ended_by(state, std::chrono::steady_clock::now() + kGuardGrace);
  if (!ended) {
    ::kill(state.guard_pid, SIGKILL);
    ended = guard_ended_by(state, std::chrono::steady_clock::now() + kDyingBound);
  }
  siginfo_t info{};
  if (ended) {
    while (::waitid(P_PID, static_cast<id_t>(state.guard_pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    // From here on its pid is the reaper thread's, never ours to signal.
    leave_killed_child(std::move(state.guard_pidfd), state.guard_pid, state.adopted_since);
  }
  state.guard_reaped = true;
  state.tree_whole = ended && info.si_code == CLD_EXITED && info.si_status == 0;
  if (state.adopted_since && !state.tree_whole) state.tree_whole = end_adopted_tree(*state.adopted_since) && ended;
  state.adoption.reset();
  return state.tree_whole;
}

StreamResult<ExitStatus> wait_for_guard_report(ChildProcess::State& state, Deadline deadline, std::stop_token stop) {
  CancelWake wake(std::move(stop));
  switch (wake.wait(state.guard_status.get(), POLLIN, deadline)) {
    case WaitOutcome::ready: break;
    case WaitOutcome::timed_out: return stream_error(StreamErrorKind::timed_out, "child did not end in time");
    case WaitOutcome::cancelled: return stream_error(StreamErrorKind::cancelled, "wait cancelled");
    case WaitOutcome::failed:
      return stream_error(StreamErrorKind::io_error, std::string("poll failed: ") + std::strerror(errno));
  }
  GuardExit exit{};
  ssize_t got;
  while ((got = ::read(state.guard_status.get(), &exit, sizeof exit)) < 0 && errno == EINTR) {
  }
  // The guard writes the record at once and whole (it is shorter than a pipe's atomic size).
  if (got != static_cast<ssize_t>(sizeof exit)) {
    return stream_error(StreamErrorKind::io_error, "the guard ended without reporting the child's end");
  }
  ExitStatus status;
  if (exit.exited != 0) {
    status.code = exit.value;
  } else {
    status.signal = exit.value;
  }
  state.exit_status = status;
  return status;
}

}  // namespace

ChildProcess::State::~State() {
  input.reset();
  output.reset();
  error.reset();
  if (guard_pid > 0) {
    end_guarded_tree(*this);
    return;
  }
  if (pid <= 0 || reaped) return;
  kill_group(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  forget_own_child(pid);
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->pid; }

StreamResult<void> ChildProcess::write_all(std::string_view bytes, Deadline deadline, std::stop_token stop) {
  if (!state_->input) return std::unexpected(not_piped("standard input"));
  return state_->input->write_all(bytes, deadline, std::move(stop));
}

void ChildProcess::close_stdin() {
  if (state_->input) state_->input->close();
}

StreamResult<std::string> ChildProcess::read_line(std::size_t max_bytes, Deadline deadline, std::stop_token stop,
                                                  ChildOutput from) {
  auto& reader = reader_of(*state_, from);
  if (!reader) return std::unexpected(not_piped(name_of(from)));
  return reader->read_line(max_bytes, deadline, std::move(stop));
}

StreamResult<std::string> ChildProcess::read_to_end(std::size_t max_bytes, Deadline deadline, std::stop_token stop,
                                                    ChildOutput from) {
  auto& reader = reader_of(*state_, from);
  if (!reader) return std::unexpected(not_piped(name_of(from)));
  return reader->read_to_end(max_bytes, deadline, std::move(stop));
}

StreamResult<std::string> ChildProcess::read_some(std::size_t max_bytes, Deadline deadline, std::stop_token stop,
                                                  ChildOutput from) {
  auto& reader = reader_of(*state_, from);
  if (!reader) return std::unexpected(not_piped(name_of(from)));
  return reader->read_some(max_bytes, deadline, std::move(stop));
}

StreamResult<ExitStatus> ChildProcess::wait(Deadline deadline, std::stop_token stop) {
  State& state = *state_;
  if (state.exit_status) return *state.exit_status;
  if (state.guard_pid > 0) return wait_for_guard_report(state, deadline, std::move(stop));
  CancelWake wake(std::move(stop));
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: the destructor reaps it after killing the group.
    if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return stream_error(StreamErrorKind::io_error, std::string("waitid failed: ") + std::strerror(errno));
    }
    if (info.si_pid != 0) {
      state.exit_status = exit_status_of(info);
      return *state.exit_status;
    }
    // Without a pidfd, waiting on no descriptor is a cancellable sleep.
    const bool by_pidfd = state.pidfd.valid();
    const Deadline until = by_pidfd ? deadline : std::min(deadline, std::chrono::steady_clock::now() + kExitCheckInterval);
    switch (wake.wait(state.pidfd.get(), POLLIN, until)) {
      case WaitOutcome::ready: break;
      case WaitOutcome::timed_out:
        if (by_pidfd || std::chrono::steady_clock::now() >= deadline) {
          return stream_error(StreamErrorKind::timed_out, "child did not end in time");
        }
        break;
      case WaitOutcome::cancelled: return stream_error(StreamErrorKind::cancelled, "wait cancelled");
      case WaitOutcome::failed:
        return stream_error(StreamErrorKind::io_error, std::string("poll failed: ") + std::strerror(errno));
    }
  }
}

bool ChildProcess::end_tree() {
  State& state = *state_;
  if (state.guard_pid > 0) return end_guarded_tree(state);
  if (state.pid <= 0 || state.reaped) return true;
  kill_group(state.pid);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  state.reaped = true;
  forget_own_child(state.pid);
  if (!state.exit_status) state.exit_status = exit_status_of(info);
  return true;
}

void ChildProcess::kill() {
  if (state_->guard_pid > 0) {
    ask_guard_to_end(state_->lifeline);
  } else if (!state_->reaped) {
    kill_group(state_->pid);
  }
}

}  // namespace quarvel
