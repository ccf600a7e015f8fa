#pragma once
// Functions handed to the UI thread from any thread, run in the order they were posted
// by the GLib main loop of the process's main thread.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/result.hpp"

namespace quarvel {

class UiQueue {
 public:
  // The thread that constructs the queue is the UI thread.
  UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // Runs fn at once on the UI thread, else queues it; fails once the loop has ended.
  Status run(std::function<void()> fn);
  // Always queues, even on the UI thread.
  Status post(std::function<void()> fn);
  // The loop has ended: later requests fail, queued ones are dropped.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  static int drain_callback(void* self);
  void drain();

  const std::thread::id ui_thread_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool scheduled_ = false;                   // guarded by mutex_: a drain is pending
};

}  // namespace quarvel
