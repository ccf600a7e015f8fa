#pragma once
// The runtime's interrupt handler, wrapping a deadline test.
//
// The engine turns an interruption inside an async function, a promise executor or a
// promise job into an ordinary rejection that the script could observe or ignore. The
// gate therefore remembers that it ever stopped the engine: once it has fired, every
// engine entry that was running counts as failed, whatever the engine returned.
#include <atomic>
#include <functional>
#include <utility>

#include "local_agent/javascript/quickjs_api.hpp"

namespace quarvel {

class InterruptGate {
 public:
  explicit InterruptGate(std::function<bool()> should_stop) : should_stop_(std::move(should_stop)) {}
  InterruptGate(const InterruptGate&) = delete;
  InterruptGate& operator=(const InterruptGate&) = delete;

  // The gate must outlive the runtime it is installed in.
  void install(JSRuntime* runtime);
  // Any thread may ask.
  bool fired() const { return fired_.load(); }

 private:
  static int on_poll(JSRuntime* runtime, void* opaque);

  std::function<bool()> should_stop_;
  std::atomic<bool> fired_ = false;
};

}  // namespace quarvel
