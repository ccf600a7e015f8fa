/*
 * Runs functions on the UI thread. run calls a function directly when already on that thread;
 * otherwise post appends it to a mutex-guarded deque and schedules a GLib idle source that drains
 * the whole batch on the main loop. close marks the queue ended and drops what is pending, and a
 * drain that is under way stops before its next task once the queue is closed.
 */
#include "platform/gtk/ui_queue.hpp"

#include <cstdio>
#include <exception>

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel {

UiQueue::UiQueue() : ui_thread_(std::this_thread::get_id()) {}

Status UiQueue::run(std::function<void()> fn) {
  if (closed_) return fail("the event loop has ended");
  if (on_ui_thread()) {
    fn();
    return {};
  }
  return post(std::move(fn));
}

Status UiQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("the event loop has ended");
  queue_.push_back(std::move(fn));
  // Only one idle source is pending at a time, and posts made before it fires join its batch.
  // drain clears scheduled_ when it takes the batch, so the next post schedules a fresh source.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain_callback, this, nullptr);
  }
  return {};
}

void UiQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

int UiQueue::drain_callback(void* self) {
  static_cast<UiQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void UiQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  for (auto& fn : batch) {
    // closed_ is checked before each task, so a task that closes the queue stops the rest of its
    // own batch.
    if (closed_) return;
    try {
      fn();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quarvel: a UI task failed: %s\n", error.what());
    } catch (...) {
      std::fputs("quarvel: a UI task failed\n", stderr);
    }
  }
}

}  // namespace quarvel
