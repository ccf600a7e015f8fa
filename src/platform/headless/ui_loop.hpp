#pragma once
// A stand-in event loop: one dedicated thread that runs queued functions in order.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
  // Runs what is already queued, then ends the thread; later posts fail. Called from off the
  // loop's thread, returns once the thread has ended. Called from one of its tasks (the last
  // owner dropped there), returns at once: the thread runs the rest of the queue on its own.
  void stop();

 private:
  // What the thread uses, which it owns with the loop: a task may drop the loop's last owner,
  // and the thread still has to finish that task and the queue.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;  // guarded by mutex
    bool stopping = false;                    // guarded by mutex
    std::atomic<std::thread::id> loop_id{};
  };
  static void run(Shared& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace quarvel
