#pragma once
// Worker pools of std::jthread. No coroutines: a task is a plain callable run to its end
// on one worker; tasks that wait do so with the cancellable waits of completion.hpp,
// race.hpp, one_shot.hpp and bounded_queue.hpp.
//
// Shutdown (the destructor): tasks still queued are DROPPED unrun (destroyed, so what they
// captured is released: spawn_blocking's completions then report "本地任务意外中断"); tasks
// already running are waited for; then every worker is joined. A pool must not be
// destroyed from one of its own tasks.
//
// An exception escaping a task is caught and discarded: the worker lives on. Tasks that
// need their failure seen report it themselves (spawn_blocking does).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "common/task.hpp"

namespace quarvel {

class TaskPool {
 public:
  // Exactly `threads` workers (at least 1), all started now; none retires.
  explicit TaskPool(std::size_t threads);
  // Keeps `min_threads` workers; starts another (up to `max_threads`, at least 1) whenever a
  // posted task finds no idle worker; a worker beyond the minimum retires after
  // `idle_retire` without work.
  TaskPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_retire);
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task. Returns false, dropping the task, once shutdown has begun.
  bool post(Task task);

  // Workers currently alive (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  using Worker = std::list<std::jthread>::iterator;
  void shut_down();
  void start_worker_locked();
  void work(Worker self);

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_retire_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // signalled on a new task and at shutdown
  std::deque<Task> queue_;           // guarded by mutex_
  std::list<std::jthread> workers_;  // guarded by mutex_: live workers
  std::list<std::jthread> retired_;  // guarded by mutex_: ended workers not yet joined
  std::size_t idle_ = 0;             // guarded by mutex_: workers waiting for a task
  bool stopping_ = false;            // guarded by mutex_
};

// The asynchronous commands' pool. Without coroutines a command's task holds its worker
// while it waits (an agent run, a relay request), so the pool grows from max(4, hardware
// threads) up to 256 workers rather than let waiting commands starve the others.
TaskPool& async_pool();

// Database and file work and blocking network waits (a relay request holds a worker until
// its reply is relayed, up to 24 at once): grows from 2 up to 64 workers, retiring idle ones
// after 10 s. A blocking task must not wait for another blocking task.
TaskPool& blocking_pool();

// Both process-wide pools live until the process ends and are never destroyed, so a
// blocking wait still running at exit cannot hold the exit up.

}  // namespace quarvel
