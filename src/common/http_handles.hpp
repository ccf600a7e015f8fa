#pragma once
// libcurl handles for one call at a time: an easy handle in its own multi handle
// (so a stop request can wake curl_multi_poll). The multi handle keeps the
// connection cache, so pooling the pairs lets later calls reuse connections.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

// curl_global_init, once per process.
Status init_curl_once();

class HttpHandles {
 public:
  static std::unique_ptr<HttpHandles> create();
  ~HttpHandles();
  HttpHandles(const HttpHandles&) = delete;
  HttpHandles& operator=(const HttpHandles&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  HttpHandles(CURL* easy, CURLM* multi) : easy_(easy), multi_(multi) {}
  CURL* easy_;
  CURLM* multi_;
};

class HttpHandlePool {
 public:
  // A free pair, or a new one; null when libcurl cannot make one.
  std::unique_ptr<HttpHandles> acquire();
  // Takes back a pair whose easy handle is no longer in its multi handle.
  void release(std::unique_ptr<HttpHandles> handles);

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpHandles>> idle_;  // guarded by mutex_
};

}  // namespace quarvel
