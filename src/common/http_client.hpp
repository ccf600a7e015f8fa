#pragma once
// A blocking HTTP client over libcurl, for pool threads. Redirects are not followed
// unless asked for, only http and https are spoken, TLS peers are verified against
// the system store. One client may serve calls from several threads at once and
// reuses connections between its calls. A stop request ends a call at once.
//
// `send` delivers the whole reply (or pushes its body to a callback); `open` returns at the
// reply's head and lets the caller pull the body, piece by piece, on its own thread.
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
  // libcurl sends a request again, on a new connection, when a reused connection dies before
  // any reply byte, though the server may have had it. A client whose requests must go out at
  // most once opens a new connection for every request instead.
  bool reuse_connections = true;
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

// A reply whose body is still arriving. Used by one thread at a time; it may move between
// threads. Dropping it before the body's end abandons the transfer and closes its connection.
class HttpStream {
 public:
  using Clock = std::chrono::steady_clock;

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int status() const;
  const HttpHeaders& headers() const;

  // The next piece of the body as it arrived (never empty), valid until the next call; nullopt
  // once the body has ended. Blocks until a piece arrives, the body ends or fails, `stop` is
  // requested, or `deadline` or the request's own time-out passes. Pieces that arrived before a
  // failure are handed out first; after a failure every call repeats it.
  std::expected<std::optional<std::string_view>, HttpError> next(
      std::stop_token stop = {}, Clock::time_point deadline = Clock::time_point::max());

  struct State;

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  // Fails only when libcurl cannot be set up; the text is technical.
  static Result<HttpClient> create(HttpClientOptions options);

  const HttpClientOptions& options() const;

  // Blocks until the reply is complete, the call fails or `stop` is requested.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token stop = {}) const;

  // Sends the request and returns once the final reply's head has arrived; the body is then
  // pulled with HttpStream::next. The request's callbacks are not used. Its time-out (or the
  // client's) runs from this call to the body's end; the body cap applies as in `send`.
  std::expected<HttpStream, HttpError> open(HttpRequest request, std::stop_token stop = {}) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;  // copies of a client share its connections
};

}  // namespace quarvel
