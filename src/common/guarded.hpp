#pragma once
// Mutexes that remember a failure. When a holder's scope is left by an exception, the lock
// is "poisoned": the data it guards may be half-updated, so every later lock() fails with
// kPoisonedLock instead of handing that data out. The poison is never cleared.
//
// Not re-entrant: a thread must not lock what it already holds. These types know nothing
// of other locks; a caller that holds two at once keeps the order documented where the
// locks are declared (for example `Pending` before the session slot; `Runs` before a
// database connection's mutex), and never the other way round.
#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace quarvel {

// Why try_lock gave nothing: held by someone else right now, or poisoned.
enum class TryLockError { busy, poisoned };

inline constexpr std::string_view kLockBusy = "lock busy: held by another task";
inline std::string lock_error_text(TryLockError error) {
  return std::string(error == TryLockError::busy ? kLockBusy : kPoisonedLock);
}

class PoisonableMutex;

// Holds a PoisonableMutex until destroyed; poisons it when destroyed by an exception
// that was thrown after the lock was taken. Move-only.
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard();

 private:
  friend class PoisonableMutex;
  explicit MutexGuard(PoisonableMutex& mutex) noexcept;
  void release() noexcept;

  PoisonableMutex* mutex_;
  int exceptions_at_entry_;  // std::uncaught_exceptions() when the lock was taken
};

// A poisonable mutex that guards no data of its own (or data kept elsewhere).
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the lock; fails with kPoisonedLock (lock not held) once poisoned.
  [[nodiscard]] Result<MutexGuard> lock();
  // Tries exactly once and never waits: busy when another holder has it.
  [[nodiscard]] std::expected<MutexGuard, TryLockError> try_lock();
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class MutexGuard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};  // set only by a holder, read by anyone
};

template <class T>
class Guarded;

// Access to the data of a Guarded while its lock is held. Move-only.
template <class T>
class [[nodiscard]] Locked {
 public:
  T* operator->() const noexcept { return value_; }
  T& operator*() const noexcept { return *value_; }

 private:
  friend class Guarded<std::remove_const_t<T>>;
  Locked(MutexGuard guard, T& value) noexcept : guard_(std::move(guard)), value_(&value) {}

  MutexGuard guard_;
  T* value_;
};

// A value reachable only through its poisonable lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] Result<Locked<T>> lock() { return take(mutex_.lock(), value_); }
  [[nodiscard]] Result<Locked<const T>> lock() const { return take(mutex_.lock(), value_); }
  [[nodiscard]] std::expected<Locked<T>, TryLockError> try_lock() { return take(mutex_.try_lock(), value_); }
  [[nodiscard]] std::expected<Locked<const T>, TryLockError> try_lock() const {
    return take(mutex_.try_lock(), value_);
  }
  bool is_poisoned() const noexcept { return mutex_.is_poisoned(); }

 private:
  template <class U, class E>
  static std::expected<Locked<U>, E> take(std::expected<MutexGuard, E> guard, U& value) {
    if (!guard) return std::unexpected(std::move(guard.error()));
    return Locked<U>(std::move(*guard), value);
  }

  mutable PoisonableMutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace quarvel
