/*
 * A pool that grows on demand: post queues a task and starts a worker only when none is idle, and
 * workers drain the queue until stop.
 */
#include "task_threads.hpp"

#include <cstdio>
#include <exception>

namespace quarvel::host {

TaskThreads::~TaskThreads() { stop(); }

void TaskThreads::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;  // dropping the task drops its reply, which rejects the call
  queue_.push_back(std::move(task));
  // idle_ counts workers parked in wait, so a new thread starts only when every worker is busy.
  if (idle_ == 0) {
    workers_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void TaskThreads::stop() {
  // Workers are joined outside the lock, because each one needs mutex_ to drain the queue and
  // exit.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

void TaskThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quarvel-command-host: a task failed: %s\n", error.what());
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace quarvel::host
