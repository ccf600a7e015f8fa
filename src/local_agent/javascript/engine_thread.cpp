/*
 * Runs a callable on a new POSIX thread with the engine's large stack and joins it, turning any
 * pthread setup error into a failure.
 */
#include "local_agent/javascript/engine_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

namespace quarvel {
namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

std::string thread_error(int code) { return std::string("cannot start the engine's thread: ") + std::strerror(code); }

}  // namespace

Status run_on_engine_thread(const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return fail(thread_error(code));
  int code = pthread_attr_setstacksize(&attributes, kEngineThreadStackBytes);
  pthread_t thread{};
  if (code == 0) {
    code = pthread_create(&thread, &attributes, &run_work, const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attributes);
  if (code != 0) return fail(thread_error(code));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quarvel
