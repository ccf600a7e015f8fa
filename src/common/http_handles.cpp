/*
 * Owns libcurl's per-process set-up and the pool of easy/multi pairs that HttpClient borrows, one
 * per call. acquire returns the most recently released idle pair, or makes a new one outside the
 * lock. release wipes the easy handle's options and keeps at most kMaxIdle pairs; the others are
 * destroyed.
 */
#include "common/http_handles.hpp"

namespace quarvel {

Status init_curl_once() {
  // A function-local static runs curl_global_init once, even with concurrent callers, and keeps
  // its code, so a failed set-up fails every later call.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(std::string("libcurl set-up failed: ") + curl_easy_strerror(code));
  return {};
}

std::unique_ptr<HttpHandles> HttpHandles::create() {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return nullptr;
  }
  return std::unique_ptr<HttpHandles>(new HttpHandles(easy, multi));
}

HttpHandles::~HttpHandles() {
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

std::unique_ptr<HttpHandles> HttpHandlePool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handles = std::move(idle_.back());
      idle_.pop_back();
      return handles;
    }
  }
  return HttpHandles::create();
}

void HttpHandlePool::release(std::unique_ptr<HttpHandles> handles) {
  // Drops every option of the call, including pointers into the caller's stack.
  curl_easy_reset(handles->easy());
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handles));
}

}  // namespace quarvel
