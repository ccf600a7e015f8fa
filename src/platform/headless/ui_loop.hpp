#pragma once
// A stand-in event loop: one dedicated thread that runs queued functions in order.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/result.hpp"

namespace quarvel {

class UiLoop {
 public:
  UiLoop();
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // Fails once the loop has been stopped.
  Status post(std::function<void()> fn);
  bool on_loop_thread() const;
  // Runs what is already queued, then ends the thread; later posts fail.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::atomic<std::thread::id> loop_id_{};
  std::thread thread_;
};

}  // namespace quarvel
