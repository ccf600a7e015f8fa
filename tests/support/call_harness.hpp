#pragma once
// In-process helpers for driving invocations: capture a call's one answer and its
// channel messages, and run asynchronous commands on threads of their own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/invocation.hpp"

namespace quarvel::test {

class CallCapture {
 public:
  CallCapture();

  // A reply and a channel sink that report here.
  Reply reply() const;
  ChannelSink channels() const;
  Invocation invocation(std::shared_ptr<AppHandle> app, std::string command, Json args = Json::object(),
                        Caller caller = Caller::main_page()) const;

  // The answer, waiting at most `wait` for it.
  std::optional<ReplyOutcome> wait(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const;
  // How many answers arrived (more than one would be a fault).
  int answers() const;
  std::vector<Json> channel_messages() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The answer's JSON when the call was resolved with JSON.
std::optional<Json> resolved_json(const std::optional<ReplyOutcome>& outcome);
// The rejection's value when the call was rejected.
std::optional<Json> rejected_value(const std::optional<ReplyOutcome>& outcome);

// Runs each posted task on a thread of its own, all joined when this goes away.
class ThreadPerTask {
 public:
  ~ThreadPerTask();
  std::function<void(std::function<void()>)> poster();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace quarvel::test
