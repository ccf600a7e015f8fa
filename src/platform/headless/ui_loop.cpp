#include "platform/headless/ui_loop.hpp"

#include <cstdio>
#include <exception>

namespace quarvel {

UiLoop::UiLoop() : thread_([this] { run(); }) {}

UiLoop::~UiLoop() { stop(); }

Status UiLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the event loop has ended");
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
  return {};
}

bool UiLoop::on_loop_thread() const { return loop_id_.load() == std::this_thread::get_id(); }

void UiLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (!thread_.joinable()) return;
  // The last owner may drop the loop from inside one of its own tasks.
  if (on_loop_thread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void UiLoop::run() {
  loop_id_.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        loop_id_.store(std::thread::id{});
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      next();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quarvel: a UI task failed: %s\n", error.what());
    }
  }
}

}  // namespace quarvel
