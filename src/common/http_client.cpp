/*
 * Runs HTTP calls through libcurl's multi interface, so a stop request or our own deadline can end
 * a call between transfer steps. send and open both check the method and headers, take an
 * easy/multi pair from the client's pool, point libcurl at an HttpReplyReader through configure,
 * and drive the transfer. send drives it to the end. open stops once the reader has the final head
 * and hands the still-attached pair to an HttpStream, whose next drives the same transfer until
 * body bytes are buffered. Each pair goes back to the pool once its transfer is over, and failure
 * turns the way a transfer ended into a single HttpError.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "common/build_config.hpp"
#include "common/http_handles.hpp"
#include "common/http_reply_reader.hpp"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

// How long one curl_multi_poll may sleep; a stop request wakes it sooner.
constexpr std::chrono::milliseconds kPollSlice{1000};

// Frees the whole header list through libcurl, so an Slist releases every node it owns on any
// return path.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// True for a nonempty run of visible ASCII that contains none of the listed separators. "GET" and
// "X-Trace" pass, "Bad Name" fails on its space, and an empty name fails outright. Used for header
// names and for the method, which goes onto the request line as given.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
  });
}

// A header value may not end the line early or smuggle in another header.
bool is_header_value(std::string_view text) {
  // The explicit length 3 puts the NUL byte into the view; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Shorthand for the std::unexpected that send and open return; head_received stays false for
// failures found before any reply.
std::unexpected<HttpError> http_error(HttpErrorKind kind, std::string message, bool head_received = false) {
  return std::unexpected(HttpError{kind, std::move(message), head_received});
}

// libcurl codes that mean no usable connection was made: name lookup, TCP connect, or the TLS
// handshake and its certificate checks. failure maps these to connect_failed.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// A body goes out when there is one or when the method usually carries one, so a POST with an
// empty body still sends a zero-length body.
bool sends_body(const HttpRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

// Builds libcurl's header list from the request. It refuses names that are not tokens and values
// that could break the line, and adds blank overrides for Expect and Content-Type unless the
// caller gave its own.
Result<Slist> header_list(const HttpRequest& request) {
  Slist list;
  auto append = [&](const std::string& line) {
    // curl_slist_append returns the list's head, which is the same node when the list is not
    // empty. On failure it returns null and leaves the old list intact, still owned by list.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    // release comes before reset because resetting to the same pointer would free the list that
    // grown still heads.
    list.release();
    list.reset(grown);
    return true;
  };
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return fail("invalid request header");
    has_expect = has_expect || equal_ignoring_ascii_case(name, "expect");
    has_content_type = has_content_type || equal_ignoring_ascii_case(name, "content-type");
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!has_expect && !append("Expect:")) return fail("out of memory");
  // A body goes out labelled only as the caller labelled it, never as a form.
  if (sends_body(request) && !has_content_type && !append("Content-Type:")) return fail("out of memory");
  return list;
}

// Picks libcurl's method options. GET and HEAD without a body use the built-in modes. Anything
// else that sends a body goes out as a POST whose request-line method is replaced by CUSTOMREQUEST
// unless it is POST itself, so a PUT with a body becomes CUSTOMREQUEST "PUT" plus POSTFIELDS. A
// method without a body, such as DELETE, sets only CUSTOMREQUEST.
void set_method_and_body(CURL* easy, const HttpRequest& request) {
  const bool with_body = sends_body(request);
  if (request.method == "GET" && !with_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !with_body) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (with_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size is set explicitly and before the data, so libcurl does not measure the body with
    // strlen; bodies with NUL bytes and empty bodies go out whole. POSTFIELDS is not copied, so
    // request.body must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
}

// Points the easy handle at the request. libcurl keeps the pointers to headers, reader and
// error_text rather than copies, so each must stay in place until the pair is released: send keeps
// them on its stack, open in HttpStream::State.
void configure(CURL* easy, const HttpRequest& request, const HttpClientOptions& options, curl_slist* headers,
               HttpReplyReader& reader, char* error_text) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.text().c_str());
  // Only http and https are allowed, for the first URL and for every redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl's own signal handling is off, which multi-threaded use of libcurl requires.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  // 0 leaves libcurl's own connect limit (300 s), which the call's deadline cuts short.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   options.connect_timeout ? static_cast<long>(options.connect_timeout->count()) : 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (!options.reuse_connections) {
    // The transfer takes no cached connection and leaves none behind, so each request opens its
    // own.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Keeps a proxy's CONNECT reply out of the header callback, so the reader never takes that head
  // for the reply's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The reader gets each header line and body chunk; a return value other than the length given
  // aborts the transfer.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpReplyReader::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpReplyReader::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
  set_method_and_body(easy, request);
}

// How drive ended. ready means the caller's condition held while the transfer is still running;
// done means libcurl finished it, with the result code stored separately.
enum class Ended { ready, done, cancelled, timed_out, failed };

// Drives a transfer whose easy handle is in `multi` until `ready()` holds after a step, the
// transfer ends (its code in `code`), `stop` is requested or `deadline` passes. The deadline
// is ours, so curl's only time-out is the connect one.
template <class Ready>
Ended drive(CURLM* multi, Clock::time_point deadline, const std::stop_token& stop, CURLcode& code, Ready ready) {
  // While drive runs, a stop request wakes curl_multi_poll at once instead of after up to
  // kPollSlice; the callback is unregistered when drive returns.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (stop.stop_requested()) return Ended::cancelled;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return Ended::failed;
    // The transfer's end is checked before ready(), so a transfer that finished in this step
    // reports done even if the condition also holds; open relies on this order.
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi, &left);
      // With one easy handle per multi handle, the first message belongs to this transfer; without
      // a DONE message the code falls back to CURLE_FAILED_INIT.
      code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
      return Ended::done;
    }
    if (ready()) return Ended::ready;
    const auto now = Clock::now();
    if (now >= deadline) return Ended::timed_out;
    // Sleeps at most one slice and never past the deadline. The wait is rounded up so a short
    // remainder does not become 0 ms: 250.4 ms left gives a 251 ms wait, and 5 s left gives 1000
    // ms.
    const auto slice = std::min<Clock::duration>(kPollSlice, deadline - now);
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) return Ended::failed;
  }
}

// Drives a transfer to its end with no early condition. It always takes the easy handle back out
// of the multi handle, so the pair can return to the pool.
Ended run_transfer(HttpHandles& handles, Clock::time_point deadline, const std::stop_token& stop, CURLcode& code) {
  if (curl_multi_add_handle(handles.multi(), handles.easy()) != CURLM_OK) return Ended::failed;
  const Ended ended = drive(handles.multi(), deadline, stop, code, [] { return false; });
  curl_multi_remove_handle(handles.multi(), handles.easy());
  return ended;
}

// Our own stops first (libcurl reports them all as a write error), then time-outs, then curl's code.
HttpError failure(Ended ended, CURLcode code, std::string curl_text, const HttpReplyReader& reader,
                  const std::stop_token& stop) {
  // head marks a failure that came after the final head, so a caller can tell a half-read reply
  // from one that was never answered.
  const bool head = reader.head_received();
  // Any sign of a stop wins: drive saw it, the reader's body callback saw it, or it was requested
  // by the time this error is built.
  if (ended == Ended::cancelled || reader.stopped() == HttpReplyReader::Stop::cancelled || stop.stop_requested()) {
    return {HttpErrorKind::cancelled, "request cancelled", head};
  }
  if (reader.stopped() == HttpReplyReader::Stop::too_large) {
    return {HttpErrorKind::body_too_large, "reply body too large", head};
  }
  if (reader.stopped() == HttpReplyReader::Stop::by_callback) {
    return {HttpErrorKind::stopped_by_callback, "stopped by the caller", head};
  }
  if (ended == Ended::timed_out) return {HttpErrorKind::timed_out, "request timed out", head};
  if (ended != Ended::done) return {HttpErrorKind::other, "libcurl multi interface failed", head};
  // drive enforces our own deadline, so a curl time-out before the head can only be the connect
  // limit and counts as a connect failure; after the head it is reported as a time-out.
  if ((code == CURLE_OPERATION_TIMEDOUT && !head) || is_connect_failure(code)) {
    return {HttpErrorKind::connect_failed, std::move(curl_text), head};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return {HttpErrorKind::timed_out, std::move(curl_text), head};
  return {HttpErrorKind::other, std::move(curl_text), head};
}

// The request's timeout replaces the client's. With neither, the deadline is the clock's maximum,
// and only a stop or the transfer's end stops drive. The clock starts at this call, so open's
// deadline covers the whole body.
Clock::time_point deadline_from_now(const HttpRequest& request, const HttpClientOptions& options) {
  const auto timeout = request.timeout ? request.timeout : options.request_timeout;
  return timeout ? Clock::now() + *timeout : Clock::time_point::max();
}

}  // namespace

// What copies of one client share: the options, fixed at creation, and the pool whose idle pairs
// keep connections for later calls.
struct HttpClient::Shared {
  explicit Shared(HttpClientOptions given) : options(std::move(given)) {}
  const HttpClientOptions options;
  HttpHandlePool pool;
};

// Lives on the heap for the stream's life: libcurl and the reader keep pointers into it.
struct HttpStream::State {
  // request is declared before reader, so the reader is built around the stored request. The
  // reader gets an empty stop token, so stops during streaming arrive only through drive's token.
  State(HttpRequest given, std::shared_ptr<HttpClient::Shared> client)
      : request(std::move(given)),
        shared(std::move(client)),
        reader(request, request.max_body_bytes ? request.max_body_bytes : shared->options.max_body_bytes,
               shared->options.follow_redirects, {}),
        deadline(deadline_from_now(request, shared->options)) {}

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Covers every early return in open and a stream dropped mid-body: the pair is detached and
  // pooled.
  ~State() { detach(); }

  // Takes the handle out of its multi handle (closing the connection of an unfinished
  // transfer) and gives the pair back to the pool.
  void detach() {
    if (!handles) return;
    if (attached) curl_multi_remove_handle(handles->multi(), handles->easy());
    attached = false;
    // release resets the easy handle, which drops its pointers into this State before the State
    // goes away.
    shared->pool.release(std::move(handles));
  }

  HttpRequest request;
  std::shared_ptr<HttpClient::Shared> shared;
  HttpReplyReader reader;
  const Clock::time_point deadline;
  // Kept here because libcurl holds the list pointer for the whole transfer.
  Slist headers;
  std::unique_ptr<HttpHandles> handles;
  bool attached = false;
  char error_text[CURL_ERROR_SIZE] = {};
  bool ended = false;              // the body is complete
  std::optional<HttpError> error;  // the transfer failed; repeated by every later call
  std::string piece;               // what the last `next` handed out
};

HttpClientOptions with_derudav_user_agent(HttpClientOptions options) {
  options.user_agent = derudav_user_agent();
  return options;
}

std::string derudav_user_agent() { return "QuarvelDerudav/" + std::string(build::kVersion); }

// libcurl's global set-up comes first; if it failed, every create call reports that failure.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto ready = init_curl_once(); !ready) return std::unexpected(ready.error());
  return HttpClient(std::make_shared<Shared>(std::move(options)));
}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  const HttpClientOptions& options = shared_->options;
  // The method goes onto the request line as given, so it must be a token.
  if (!is_token(request.method)) return http_error(HttpErrorKind::other, "invalid request method");
  auto headers = header_list(request);
  if (!headers) return http_error(HttpErrorKind::other, headers.error());
  // Checked before taking a pair, so a call stopped in advance costs no handle.
  if (stop.stop_requested()) return http_error(HttpErrorKind::cancelled, "request cancelled");

  auto handles = shared_->pool.acquire();
  if (!handles) return http_error(HttpErrorKind::other, "cannot create a libcurl handle");
  // The reader holds the caller's token, so a stop seen in a body callback aborts the transfer
  // from inside libcurl.
  HttpReplyReader reader(request, request.max_body_bytes ? request.max_body_bytes : options.max_body_bytes,
                         options.follow_redirects, stop);
  char error_text[CURL_ERROR_SIZE] = {};
  configure(handles->easy(), request, options, headers->get(), reader, error_text);

  const auto deadline = deadline_from_now(request, options);
  CURLcode code = CURLE_OK;
  const Ended ended = run_transfer(*handles, deadline, stop, code);
  long status = 0;
  curl_easy_getinfo(handles->easy(), CURLINFO_RESPONSE_CODE, &status);
  // Released before the result is built. release resets the handle, dropping its pointers to
  // reader, headers and error_text, which live on this stack.
  shared_->pool.release(std::move(handles));

  if (ended == Ended::done && code == CURLE_OK) {
    // finish_head does nothing when the head was already ended. It runs on_headers here only if
    // neither a blank line nor a body chunk ended the head.
    if (!reader.finish_head()) return http_error(HttpErrorKind::stopped_by_callback, "stopped by the caller", true);
    HttpResponse response = reader.take_response();
    // The status comes from libcurl, not from the reader's parsed status line.
    response.status = static_cast<int>(status);
    return response;
  }
  // curl fills error_text only when it has a detail to give; otherwise its generic text for the
  // code is used.
  return std::unexpected(
      failure(ended, code, error_text[0] != '\0' ? error_text : curl_easy_strerror(code), reader, stop));
}

std::expected<HttpStream, HttpError> HttpClient::open(HttpRequest request, std::stop_token stop) const {
  if (!is_token(request.method)) return http_error(HttpErrorKind::other, "invalid request method");
  // With the callbacks cleared, the reader buffers the body for next instead of passing it on.
  request.on_headers = nullptr;
  request.on_body_chunk = nullptr;
  // State is built before the checks and before a pair is taken, so any later early return goes
  // through ~State.
  auto state = std::make_unique<HttpStream::State>(std::move(request), shared_);
  auto headers = header_list(state->request);
  if (!headers) return http_error(HttpErrorKind::other, headers.error());
  state->headers = std::move(*headers);
  if (stop.stop_requested()) return http_error(HttpErrorKind::cancelled, "request cancelled");

  state->handles = shared_->pool.acquire();
  if (!state->handles) return http_error(HttpErrorKind::other, "cannot create a libcurl handle");
  CURL* easy = state->handles->easy();
  CURLM* multi = state->handles->multi();
  configure(easy, state->request, shared_->options, state->headers.get(), state->reader, state->error_text);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return http_error(HttpErrorKind::other, "libcurl multi interface failed");
  }
  // From here on, detach must remove the handle from the multi handle before the pair is pooled.
  state->attached = true;

  CURLcode code = CURLE_OK;
  const HttpReplyReader& reader = state->reader;
  // Stops as soon as the final head is in; body bytes from the same step stay buffered in the
  // reader for next.
  const Ended ended = drive(multi, state->deadline, stop, code, [&reader] { return reader.head_received(); });
  // The whole reply arrived during open, so the stream only hands out the buffered body and then
  // nullopt.
  if (ended == Ended::done && code == CURLE_OK) {
    state->ended = true;
    state->detach();
    if (!state->reader.finish_head()) {
      return http_error(HttpErrorKind::stopped_by_callback, "stopped by the caller", true);
    }
  } else if (ended != Ended::ready) {
    // Any end other than ready is a failure; its text is taken now, before detach resets the
    // handle.
    const char* text = state->error_text[0] != '\0' ? state->error_text : curl_easy_strerror(code);
    HttpError error = failure(ended, code, text, state->reader, stop);
    // A transfer that failed in the same step that brought the head (a connection dropped
    // after a first piece) is a reply: its pieces come first, then the failure.
    if (ended != Ended::done || !state->reader.head_received()) return std::unexpected(std::move(error));
    // Stored so next hands out the buffered pieces first and repeats this error afterwards.
    state->error = std::move(error);
    state->detach();
  }
  return HttpStream(std::move(state));
}

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

// The reader's status, parsed from the final head's status line.
int HttpStream::status() const { return state_->reader.response().status; }

const HttpHeaders& HttpStream::headers() const { return state_->reader.response().headers; }

std::expected<std::optional<std::string_view>, HttpError> HttpStream::next(std::stop_token stop,
                                                                           Clock::time_point deadline) {
  State& state = *state_;
  // Swaps the reader's buffered bytes into piece, so the returned view stays valid until the next
  // call clears piece; an empty buffer gives nullopt.
  auto collected = [&state]() -> std::optional<std::string_view> {
    state.reader.take_body(state.piece);
    if (state.piece.empty()) return std::nullopt;
    return std::string_view(state.piece);
  };
  // The order matters: buffered bytes first, then a stored failure, then the end. The handles are
  // still attached only when none of these applies.
  if (auto piece = collected()) return piece;
  if (state.error) return std::unexpected(*state.error);
  if (state.ended) return std::nullopt;

  CURLcode code = CURLE_OK;
  const HttpReplyReader& reader = state.reader;
  // Uses the earlier of the caller's deadline and the request's own; drive returns ready once any
  // body byte is buffered.
  const Ended ended = drive(state.handles->multi(), std::min(deadline, state.deadline), stop, code,
                            [&reader] { return !reader.response().body.empty(); });
  if (ended == Ended::done && code == CURLE_OK) {
    state.ended = true;
    state.detach();
  } else if (ended != Ended::ready) {
    const char* text = state.error_text[0] != '\0' ? state.error_text : curl_easy_strerror(code);
    // Kept so that every later call repeats the same error.
    state.error = failure(ended, code, text, state.reader, stop);
    state.detach();
  }
  // Bytes that arrived in the step that ended or failed the transfer are handed out before the end
  // or the error.
  if (auto piece = collected()) return piece;
  if (state.error) return std::unexpected(*state.error);
  return std::nullopt;
}

}  // namespace quarvel
