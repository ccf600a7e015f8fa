#pragma once
// A one-shot result cell shared by one producer and its waiters, and spawn_blocking, which
// runs a function on the blocking pool and hands its result over through such a cell.
//
// Waits that take a std::stop_token wake when stop is requested: std::condition_variable_any
// registers a std::stop_callback for the wait.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "common/task_pool.hpp"

namespace quarvel {

// A task of the blocking pool threw, or was dropped unrun at shutdown.
inline constexpr std::string_view kTaskLostText = "本地任务意外中断";

template <class T>
class Completion {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores the value and wakes every waiter. The first set wins: a later one returns false
  // and its value is dropped.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    // Under the lock: a woken waiter may destroy the cell as soon as it can see the value.
    changed_.notify_all();
    return true;
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // The waits return the stored value, which stays in place for the completion's life
  // (unless try_take moves it out), or nullptr when they gave up first.
  T& wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  T* wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return value_.has_value(); }) ? &*value_ : nullptr;
  }
  T* wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return value_.has_value(); }) ? &*value_ : nullptr;
  }

  // Moves the value out, once: for a completion with a single consumer (the race), which
  // then uses no other wait. After the take the cell counts as empty for wait_any and
  // try_take, and set still refuses.
  std::optional<T> try_take() {
    std::lock_guard lock(mutex_);
    if (!value_ || taken_) return std::nullopt;
    taken_ = true;
    return std::optional<T>(std::move(*value_));
  }

  // Returns once a value is there to take, `stop` is requested or `until` has come,
  // whichever is first; deciding between them is the caller's (see race.hpp).
  void wait_any(std::stop_token stop, Clock::time_point until) const {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, stop, until, [&] { return value_.has_value() && !taken_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::optional<T> value_;  // guarded by mutex_; set at most once
  bool taken_ = false;      // guarded by mutex_
};

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class V>
struct IsResult<std::expected<V, std::string>> : std::true_type {};

// What a blocking call of F delivers: F's own Result (its error texts pass through
// unchanged), else Result<its value> (Status for void).
template <class F>
using BlockingValue = std::remove_cvref_t<std::invoke_result_t<F&>>;
template <class F>
using BlockingResult =
    std::conditional_t<IsResult<BlockingValue<F>>::value, BlockingValue<F>, Result<BlockingValue<F>>>;

// Reports kTaskLostText unless a result came first: destroyed unrun, the task still answers.
template <class R>
class LostTaskGuard {
 public:
  explicit LostTaskGuard(std::shared_ptr<Completion<R>> cell) : cell_(std::move(cell)) {}
  LostTaskGuard(LostTaskGuard&&) noexcept = default;
  LostTaskGuard& operator=(LostTaskGuard&&) = delete;
  ~LostTaskGuard() {
    if (cell_) cell_->set(R(fail(std::string(kTaskLostText))));
  }
  Completion<R>& cell() const { return *cell_; }

 private:
  std::shared_ptr<Completion<R>> cell_;
};

}  // namespace detail

template <class F>
using BlockingResult = detail::BlockingResult<F>;
template <class F>
using BlockingHandle = std::shared_ptr<Completion<BlockingResult<F>>>;

// Runs fn() on `pool` (the blocking pool by default). The completion receives fn's result,
// or kTaskLostText when fn throws or the task is dropped unrun: it is always set, never left
// hanging. Abandoning the handle does not stop fn; its result is then discarded.
template <class F>
BlockingHandle<F> spawn_blocking(F fn, TaskPool& pool = blocking_pool()) {
  using R = BlockingResult<F>;
  auto cell = std::make_shared<Completion<R>>();
  pool.post([fn = std::move(fn), guard = detail::LostTaskGuard<R>(cell)]() mutable {
    try {
      if constexpr (std::is_void_v<detail::BlockingValue<F>>) {
        fn();
        guard.cell().set(R());
      } else {
        guard.cell().set(R(fn()));
      }
    } catch (...) {
      guard.cell().set(R(fail(std::string(kTaskLostText))));
    }
  });
  return cell;
}

}  // namespace quarvel
