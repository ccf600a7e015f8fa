/*
 * CallCapture keeps its state behind a shared pointer, so the reply and channel sink it hands out
 * report from any thread and outlive the capture. Waiters block on a condition variable until the
 * first answer lands. ThreadPerTask starts a thread for each posted task and joins them all when
 * it is destroyed.
 */
#include "support/call_harness.hpp"

namespace quarvel::test {

struct CallCapture::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<ReplyOutcome> outcome;
  int answers = 0;
  std::vector<Json> messages;
};

CallCapture::CallCapture() : state_(std::make_shared<State>()) {}

Reply CallCapture::reply() const {
  // Captures the shared state rather than this, so a reply invoked after the capture is gone still
  // has state to write to.
  return Reply([state = state_](ReplyOutcome outcome) {
    std::lock_guard lock(state->mutex);
    // Every call is counted, but only the first outcome is kept. A second answer raises answers()
    // to 2 without replacing the outcome.
    if (state->answers++ == 0) state->outcome = std::move(outcome);
    state->changed.notify_all();
  });
}

ChannelSink CallCapture::channels() const {
  return [state = state_](ChannelId id, std::string_view json_text) -> Status {
    auto message = parse_json(json_text);
    // Text that is not JSON is refused with a failed Status and is not recorded.
    if (!message) return fail("a channel message that is not JSON: " + message.error());
    std::lock_guard lock(state->mutex);
    state->messages.push_back(Json{{"channel", id}, {"message", std::move(*message)}});
    return {};
  };
}

Invocation CallCapture::invocation(std::shared_ptr<AppHandle> app, std::string command, Json args,
                                   Caller caller) const {
  return Invocation{std::move(command), std::move(args), std::move(caller), std::move(app), channels(), reply()};
}

std::optional<ReplyOutcome> CallCapture::wait(std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mutex);
  // Returns as soon as an outcome exists. On timeout the outcome is still empty, so nullopt comes
  // back.
  state_->changed.wait_for(lock, wait, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

int CallCapture::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

std::vector<Json> CallCapture::channel_messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::optional<Json> resolved_json(const std::optional<ReplyOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  const auto* answer = std::get_if<Answer>(&*outcome);
  // A byte answer gives nullopt, just as a rejection does.
  if (answer == nullptr || answer->is_bytes()) return std::nullopt;
  return answer->json();
}

std::optional<Json> rejected_value(const std::optional<ReplyOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  const auto* rejection = std::get_if<Rejection>(&*outcome);
  if (rejection == nullptr) return std::nullopt;
  return rejection->value;
}

ThreadPerTask::~ThreadPerTask() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::function<void(std::function<void()>)> ThreadPerTask::poster() {
  // The poster captures this, so it must not be called once the ThreadPerTask is destroyed.
  return [this](std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  };
}

}  // namespace quarvel::test
