#pragma once
// A call into a library that may block without end (a desktop service waiting for a
// prompt, say), bounded in time: the work runs on a thread of its own, the caller waits
// at most the limit. At the limit the work is asked to stop through its stop token and the
// caller gets kCallTimedOut at once; the thread ends whenever the work returns, and its
// result is dropped. So the work must keep nothing of the caller's by reference.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/completion.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kCallTimedOut = "timed out";

// R is the work's Result type.
template <class R>
R call_within(std::chrono::milliseconds limit, std::function<R(std::stop_token)> work) {
  struct Shared {
    std::stop_source stop;
    Completion<R> done;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      try {
        shared->done.set(work(shared->stop.get_token()));
      } catch (...) {
        shared->done.set(R(fail("the call failed unexpectedly")));
      }
    }).detach();
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  if (R* result = shared->done.wait_until(std::chrono::steady_clock::now() + limit)) return std::move(*result);
  shared->stop.request_stop();
  return fail(std::string(kCallTimedOut));
}

}  // namespace quarvel
