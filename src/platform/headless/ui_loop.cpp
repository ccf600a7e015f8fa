/*
 * Runs posted functions one at a time, in order, on a dedicated thread. The thread's lambda holds
 * its own copy of the shared_ptr to Shared, so the queue, mutex and condition variable outlive the
 * UiLoop when a task destroys it. stop sets stopping and wakes the thread, then joins it, or
 * detaches it when stop is called from the loop thread itself.
 */
#include "platform/headless/ui_loop.hpp"

#include <cstdio>
#include <exception>

namespace quarvel {

// shared_ is declared before thread_, so it is initialised first and the lambda copies a live
// pointer.
UiLoop::UiLoop() : thread_([shared = shared_] { run(*shared); }) {}

UiLoop::~UiLoop() { stop(); }

Status UiLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return fail("the event loop has ended");
    shared_->queue.push_back(std::move(fn));
  }
  shared_->wake.notify_one();
  return {};
}

// loop_id goes back to an empty id when the thread ends, so after that no thread counts as the
// loop thread.
bool UiLoop::on_loop_thread() const { return shared_->loop_id.load() == std::this_thread::get_id(); }

void UiLoop::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  if (!thread_.joinable()) return;
  if (on_loop_thread()) {
    // A thread cannot join itself; detaching lets this call return while the thread finishes the
    // queue on its own.
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Touches only `shared`: the loop itself may be gone once a task returns.
void UiLoop::run(Shared& shared) {
  shared.loop_id.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(shared.mutex);
      shared.wake.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
      // The loop ends only when stopping is set and the queue is empty, so tasks posted before
      // stop still run.
      if (shared.queue.empty()) {
        shared.loop_id.store(std::thread::id{});
        return;
      }
      next = std::move(shared.queue.front());
      shared.queue.pop_front();
    }
    try {
      next();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quarvel: a UI task failed: %s\n", error.what());
    }
  }
}

}  // namespace quarvel
