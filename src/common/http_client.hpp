#pragma once
// A blocking HTTP client over libcurl, for pool threads. Redirects are not followed
// unless asked for, only http and https are spoken, TLS peers are verified against
// the system store. One client may serve calls from several threads at once and
// reuses connections between its calls. A stop request ends a call at once.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_headers.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace quarvel {

struct HttpClientOptions {
  // None: no limit of its own for connecting (the whole call's limit still holds).
  std::optional<std::chrono::milliseconds> connect_timeout{std::chrono::seconds(10)};
  // Whole call: connecting, sending, the reply's head and its body. None: no limit.
  // A request may replace it with its own.
  std::optional<std::chrono::milliseconds> request_timeout{std::chrono::seconds(30)};
  std::string user_agent;  // empty: no User-Agent header
  bool follow_redirects = false;
  // Largest accepted body (streamed or not); a request may replace it. None: no limit.
  std::optional<std::size_t> max_body_bytes;
};

// The user agent of the program's own clients; replaces any earlier one.
HttpClientOptions with_derudav_user_agent(HttpClientOptions options);
std::string derudav_user_agent();

struct HttpRequest {
  HttpRequest(std::string method, Url url) : method(std::move(method)), url(std::move(url)) {}

  std::string method;
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when not empty, and always (maybe empty) for POST, PUT and PATCH; labelled only by
  // a Content-Type among `headers`.
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's request_timeout
  std::optional<std::size_t> max_body_bytes;         // replaces the client's max_body_bytes
  // Called once with the final reply's head, before any body byte; false stops the call.
  std::function<bool(int status, const HttpHeaders& headers)> on_headers;
  // When set, the body goes here chunk by chunk instead of into HttpResponse::body;
  // false stops the call.
  std::function<bool(std::string_view chunk)> on_body_chunk;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty when streamed
};

enum class HttpErrorKind { cancelled, timed_out, body_too_large, connect_failed, stopped_by_callback, other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;         // technical, English
  bool head_received = false;  // the reply's head had arrived when the call failed
};

class HttpClient {
 public:
  // Fails only when libcurl cannot be set up; the text is technical.
  static Result<HttpClient> create(HttpClientOptions options);

  const HttpClientOptions& options() const;

  // Blocks until the reply is complete, the call fails or `stop` is requested.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token stop = {}) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;  // copies of a client share its connections
};

}  // namespace quarvel
