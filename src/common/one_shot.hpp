#pragma once
// A one-shot reply slot: one value passes at most once from a sender to a receiver (a
// review's answer). The sender learns whether the receiver was still there; the
// receiver learns whether the sender went away without sending.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/completion.hpp"
#include "common/race.hpp"

namespace quarvel {

namespace detail {
template <class T>
struct OneShotState {
  Completion<std::optional<T>> reply;  // nullopt: the sender was dropped without sending
  std::mutex mutex;                    // orders a send against the receiver's drop
  bool receiver_alive = true;          // guarded by mutex
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value. False, dropping the value, when the receiver is gone or a value
  // was sent already (a caller then answers "这次操作确认已结束").
  [[nodiscard]] bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive && state_->reply.set(std::optional<T>(std::move(value)));
  }

 private:
  void close() {
    if (state_) state_->reply.set(std::nullopt);  // ignored when a value was sent
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // Waits for the value, racing `cancel` and `deadline` in the order of race.hpp (with the
  // caller's policy for a cancel sender that is gone). On done,
  // `value` holds the value, or is empty when the sender was dropped without sending.
  // The value is taken: a later wait finds the slot empty and waits on.
  [[nodiscard]] Raced<T> wait(std::stop_token cancel, const RaceDeadline& deadline, ClosedCancel closed) {
    Raced<std::optional<T>> raced = race(std::move(cancel), deadline, state_->reply, closed);
    if (raced.outcome != RaceOutcome::done) return {raced.outcome, std::nullopt};
    return {RaceOutcome::done, std::move(*raced.value)};
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quarvel
