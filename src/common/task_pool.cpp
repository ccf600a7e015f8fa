#include "common/task_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quarvel {

TaskPool::TaskPool(std::size_t threads) : TaskPool(threads, threads, std::chrono::milliseconds::zero()) {}

TaskPool::TaskPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : min_threads_(std::min(min_threads, std::max<std::size_t>(max_threads, 1))),
      max_threads_(std::max<std::size_t>(max_threads, 1)),
      idle_retire_(idle_retire) {
  try {
    std::lock_guard lock(mutex_);
    while (workers_.size() < min_threads_) start_worker_locked();
  } catch (...) {
    shut_down();  // the workers already started would otherwise wait forever
    throw;
  }
}

TaskPool::~TaskPool() { shut_down(); }

void TaskPool::shut_down() {
  std::deque<Task> dropped;
  std::list<std::jthread> workers;
  std::list<std::jthread> retired;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
    retired.swap(retired_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: dropping a task may wake its waiters
  retired.clear();  // joins
  workers.clear();  // joins, after running tasks end
}

bool TaskPool::post(Task task) {
  std::list<std::jthread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;  // `task` is destroyed after the lock is released
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && workers_.size() < max_threads_) {
      try {
        start_worker_locked();
      } catch (const std::system_error&) {
        // No thread to be had now: the task waits for a busy worker.
      }
    }
    finished.swap(retired_);
  }
  wake_.notify_one();
  return true;  // `finished` joins the retired workers here, outside the lock
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TaskPool::start_worker_locked() {
  workers_.emplace_back();
  const Worker self = std::prev(workers_.end());
  try {
    // The worker's first step takes mutex_, so it sees itself in workers_.
    *self = std::jthread([this, self] { work(self); });
  } catch (...) {
    workers_.erase(self);
    throw;
  }
}

void TaskPool::work(Worker self) {
  const bool may_retire = max_threads_ > min_threads_;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    while (queue_.empty() && !stopping_) {
      if (!may_retire) {
        wake_.wait(lock);
        continue;
      }
      const bool timed_out = wake_.wait_for(lock, idle_retire_) == std::cv_status::timeout;
      if (timed_out && queue_.empty() && !stopping_ && workers_.size() > min_threads_) {
        --idle_;
        retired_.splice(retired_.end(), workers_, self);  // joined by the next post or the destructor
        return;
      }
    }
    --idle_;
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Discarded on purpose: an escaping exception must not end the worker.
    }
    task = Task();  // release the captures before taking the lock again
    lock.lock();
  }
}

TaskPool& async_pool() {
  static TaskPool* const pool =
      new TaskPool(std::max(4u, std::thread::hardware_concurrency()), 256, std::chrono::seconds(30));
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* const pool = new TaskPool(2, 64, std::chrono::seconds(10));
  return *pool;
}

}  // namespace quarvel
