/*
 * Starts a detached POSIX thread with a chosen stack size. The body is moved to the heap and its
 * pointer is handed to run_body, which takes ownership, runs the body and swallows any exception.
 * Ownership passes to the thread only once pthread_create succeeds; until then the unique_ptr here
 * still frees the body on every failure path.
 */
#include "common/detached_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace quarvel {
namespace {

void* run_body(void* raw) {
  // Wrapping the raw pointer at once frees the body when the thread ends, whether the body returns
  // or throws.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
    // Nothing to report to: a detached thread's failure must not end the process.
  }
  return nullptr;
}

std::unexpected<std::string> spawn_failure(int code) {
  return fail(std::string("failed to spawn thread: ") + std::strerror(code));
}

}  // namespace

Status spawn_detached_thread(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return spawn_failure(code);
  int code = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (code == 0) code = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  // Each step runs only if every earlier one returned 0, so the first failing code is the one
  // reported.
  if (code == 0) code = pthread_create(&thread, &attributes, run_body, owned.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return spawn_failure(code);
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace quarvel
