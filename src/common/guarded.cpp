/*
 * Implements poisoning. A guard records std::uncaught_exceptions() when the lock is taken. On
 * release it marks the mutex poisoned if more exceptions are in flight, meaning the holder is
 * unwinding. Locking tests the poison only after acquiring, so a poisoned mutex is never handed
 * out.
 */
#include "common/guarded.hpp"

#include <exception>

namespace quarvel {

MutexGuard::MutexGuard(PoisonableMutex& mutex) noexcept
    : mutex_(&mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

MutexGuard::MutexGuard(MutexGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    // Frees any lock this guard already held before taking over the other's.
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
    exceptions_at_entry_ = other.exceptions_at_entry_;
  }
  return *this;
}

MutexGuard::~MutexGuard() { release(); }

void MutexGuard::release() noexcept {
  if (mutex_ == nullptr) return;
  // More exceptions in flight than when the lock was taken: this scope is being unwound.
  if (std::uncaught_exceptions() > exceptions_at_entry_) mutex_->poisoned_.store(true, std::memory_order_release);
  mutex_->mutex_.unlock();
  mutex_ = nullptr;
}

Result<MutexGuard> PoisonableMutex::lock() {
  mutex_.lock();
  MutexGuard guard(*this);
  // The guard exists before this test, so its destructor unlocks here; a normal return does not
  // poison.
  if (is_poisoned()) return fail(std::string(kPoisonedLock));  // the guard unlocks
  return guard;
}

std::expected<MutexGuard, TryLockError> PoisonableMutex::try_lock() {
  if (!mutex_.try_lock()) return std::unexpected(TryLockError::busy);
  MutexGuard guard(*this);
  if (is_poisoned()) return std::unexpected(TryLockError::poisoned);
  return guard;
}

}  // namespace quarvel
