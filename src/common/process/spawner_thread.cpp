#include "common/process/spawner_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quarvel {
namespace {

struct Job {
  const std::function<void()>* fn;
  bool done = false;
};

class SpawnerThread {
 public:
  SpawnerThread() {
    // Detached and never joined: it must outlive every child it started.
    std::thread([this] { loop(); }).detach();
  }

  void run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.done; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

}  // namespace

void run_on_spawner_thread(const std::function<void()>& fn) {
  // Leaked on purpose: the thread keeps using it until the process ends. A forked
  // copy of this process has no spawner thread, so it starts its own.
  static std::atomic<SpawnerThread*> spawner{nullptr};
  static const bool reset_after_fork = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { spawner.store(nullptr); }) == 0;
  }();
  (void)reset_after_fork;
  SpawnerThread* current = spawner.load();
  if (current == nullptr) {
    auto* fresh = new SpawnerThread();
    if (spawner.compare_exchange_strong(current, fresh)) {
      current = fresh;
    }  // else another thread won; ours idles harmlessly
  }
  current->run(fn);
}

}  // namespace quarvel
