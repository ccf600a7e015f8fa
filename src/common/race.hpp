#pragma once
// The race that bounds every wait of an agent run: pending work against the
// run's cancel signal and its deadline. Each time the race wakes it polls, in this fixed
// order, and the first that is ready decides:
//   1. cancel: stop was requested on the token; or, under ClosedCancel::counts_as_cancel,
//      the token's last stop_source is gone (the run has left Runs) when it still had one
//      as the race began; under ClosedCancel::run_signal, whenever it has none;
//   2. the deadline: the steady clock is at or past it, or its signal is set (RaceDeadline);
//   3. the work: its completion holds a value.
// So a cancel signalled before the race began wins at once, even when the work is done, and
// the deadline beats work that completes at the same wake-up. When cancel or the deadline
// decides, the work is abandoned: a blocking task runs on, its result unseen.
//
// The race runs on the calling thread and starts no thread. The texts shown for the two
// early ends ("已停止本轮对话", "本轮对话已超时") belong to the run loop, not to this helper.
#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/completion.hpp"

namespace quarvel {

enum class RaceOutcome { cancelled, deadline_passed, done };

// What a cancel signal whose sender is gone means to a race. Every caller says which:
// the waits of a turn count it as a cancel (a task that outlives its run must stop);
// a tool operation lets the cancel contender drop out and runs on against its deadline.
// A default token never had a source; a run's signal always did, so for it a token without
// one has been closed, even before the race began.
enum class ClosedCancel { counts_as_cancel, run_signal, drops_out };

template <class T>
struct Raced {
  RaceOutcome outcome;
  std::optional<T> value;  // the work's result when `outcome` is done; else empty
};

// When a race's deadline comes: at a steady instant, or as soon as `reached` is set. A test's
// clock, which the steady one cannot follow, sets `reached` when its own time gets there
// (Clock::reaching); for the real clock it is a signal that is never set.
struct RaceDeadline {
  // An instant alone is a deadline: implicit on purpose.
  RaceDeadline(std::chrono::steady_clock::time_point instant, std::stop_token reached_signal = {})  // NOLINT
      : at(instant), reached(std::move(reached_signal)) {}

  bool passed(std::chrono::steady_clock::time_point now) const { return reached.stop_requested() || now >= at; }

  std::chrono::steady_clock::time_point at;
  std::stop_token reached;
};

// One token set as soon as either of two is, for a wait that watches a single token. When
// the second can never be set (it has no source), the token is the first itself, so a wait
// still sees the first closing; otherwise its closing is not passed on. Lives as long as the
// wait; any thread.
class EitherStop {
 public:
  EitherStop(std::stop_token first, std::stop_token second) {
    if (!second.stop_possible()) {
      token_ = std::move(first);
      return;
    }
    source_ = std::stop_source();
    token_ = source_.get_token();
    first_.emplace(std::move(first), Forward{&source_});
    second_.emplace(std::move(second), Forward{&source_});
  }
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  const std::stop_token& token() const { return token_; }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };
  std::stop_source source_{std::nostopstate};
  std::stop_token token_;
  // Last: dropped before the source they set.
  std::optional<std::stop_callback<Forward>> first_;
  std::optional<std::stop_callback<Forward>> second_;
};

// Steps 1 and 2 without work (stop requested only: a check has no "before"), or nullopt
// when neither holds and the caller may go on.
[[nodiscard]] inline std::optional<RaceOutcome> check_race(const std::stop_token& cancel, const RaceDeadline& deadline) {
  if (cancel.stop_requested()) return RaceOutcome::cancelled;
  if (deadline.passed(std::chrono::steady_clock::now())) return RaceOutcome::deadline_passed;
  return std::nullopt;
}

// A dropped stop_source wakes nobody, so while the token still has one (and its loss
// counts as a cancel) the race also looks again at this interval.
inline constexpr std::chrono::milliseconds kRaceSourceCheck{200};

// Races `work` as above; on done, the race takes the value out of the completion.
template <class T>
[[nodiscard]] Raced<T> race(std::stop_token cancel, const RaceDeadline& deadline, Completion<T>& work,
                            ClosedCancel closed) {
  using Clock = std::chrono::steady_clock;
  const bool had_source = closed == ClosedCancel::run_signal ||
                          (closed == ClosedCancel::counts_as_cancel && cancel.stop_possible());
  for (;;) {
    if (cancel.stop_requested() || (had_source && !cancel.stop_possible())) {
      return {RaceOutcome::cancelled, std::nullopt};
    }
    const auto now = Clock::now();
    if (deadline.passed(now)) return {RaceOutcome::deadline_passed, std::nullopt};
    if (auto value = work.try_take()) return {RaceOutcome::done, std::move(value)};
    const auto wake = had_source && deadline.at - now > kRaceSourceCheck ? now + kRaceSourceCheck : deadline.at;
    const EitherStop woken(cancel, deadline.reached);
    work.wait_any(woken.token(), wake);
  }
}

// Starts fn on the blocking pool and races it (fn starts even when the race is already
// decided: callers that must not start it call check_race first).
template <class F>
[[nodiscard]] Raced<BlockingResult<F>> race_blocking(std::stop_token cancel, const RaceDeadline& deadline,
                                                     ClosedCancel closed, F fn) {
  auto handle = spawn_blocking(std::move(fn));
  return race(std::move(cancel), deadline, *handle, closed);
}

}  // namespace quarvel
