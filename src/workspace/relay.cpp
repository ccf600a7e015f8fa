/*
 * Relays one workspace request from the page to the account service, the web site or the media
 * origin, and streams the reply back as channel events. relay_workspace_request registers the
 * request under a key built from the access id and the request id; that registration's cancel flag
 * is checked throughout. relay_steps validates the request, renews access, builds the URL and
 * headers and sends. ReplyRelay turns the client's head and body callbacks into "headers" and
 * "chunk" events. Each failure ends in a single "error" event and success in "end", and the
 * registration is released only after that last event.
 */
#include "workspace/relay.hpp"

#include <algorithm>
#include <utility>

#include "auth/renew_access.hpp"
#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "auth/service_url.hpp"
#include "common/hashes.hpp"
#include "common/url_host.hpp"

namespace quarvel {
namespace {

// The URL reader drops spaces at the end of an address and then resolves dot segments, so
// "/favorites/resources/interactive/.. " would go out as "/favorites/resources/". The
// checked pathname holds no "%": decoded, the path of the address sent must be that
// pathname itself, whatever the origin.
bool sends_checked_path(const Url& url, std::string_view pathname) { return percent_decode(url.path()) == pathname; }

// Media requests go to the media origin with the path appended as text; the others go through
// service_url to the web or account service. In both cases the decoded path must equal the checked
// pathname.
Result<Url> relay_url(const AuthState& auth, const WorkspaceRequest& request) {
  Result<Url> url = fail(std::string(kMediaAddressInvalid));
  if (request.flags.media) {
    auto origin = media_origin();
    if (!origin) return fail(std::string(kMediaAddressInvalid));
    url = Url::parse(origin->origin() + request.path);
    if (!url) return fail(std::string(kMediaAddressInvalid));
  } else {
    url = service_url(auth, request.path, request.flags.site ? ServiceOrigin::web : ServiceOrigin::account_service);
    if (!url) return url;
  }
  if (!sends_checked_path(*url, request.pathname())) return fail(std::string(kRelayAddressUnsupported));
  return url;
}

// An absent body is sent empty. The size cap applies to the decoded bytes.
Result<std::string> decode_body(const std::optional<std::string>& text) {
  if (!text) return std::string();
  auto body = base64_decode(*text);
  if (!body) return fail(std::string(kRelayBodyInvalid));
  if (body->size() > kMaxRelayBodyBytes) return fail(std::string(kRelayBodyTooLarge));
  return std::move(*body);
}

Json headers_event(int status, Json headers) {
  return Json{{"type", "headers"}, {"status", status}, {"headers", std::move(headers)}};
}
Json chunk_event(std::string_view bytes) { return Json{{"type", "chunk"}, {"data", base64_encode(bytes)}}; }
Json end_event() { return Json{{"type", "end"}}; }
Json error_event(const std::string& message) { return Json{{"type", "error"}, {"message", message}}; }

// Streams the reply into events while the client reads it. The first failure is kept here,
// since the client reports every stop by a callback alike.
class ReplyRelay {
 public:
  ReplyRelay(const CancelFlag& flag, const AuthState& auth, std::string_view access_id, const Channel& channel)
      : flag_(flag), auth_(auth), access_id_(access_id), channel_(channel) {}

  // Returning false stops the client; the cause is then in failure_. The status is kept for the
  // 401 handling after the transfer.
  bool on_head(int status, const HttpHeaders& headers) {
    if (!check(check_request_cancelled(flag_, auth_, access_id_))) return false;
    status_ = status;
    return send(headers_event(status, copy_reply_headers(headers)));
  }

  bool on_body(std::string_view bytes) {
    while (!bytes.empty()) {
      // Each piece the client delivers is split into chunks of at most kRelayChunkBytes. For
      // example, a piece two and a half times that size goes out as two full chunks and a half
      // one.
      const std::string_view chunk = bytes.substr(0, kRelayChunkBytes);
      bytes.remove_prefix(chunk.size());
      if (!check(check_request_cancelled(flag_, auth_, access_id_))) return false;
      // Bytes are counted before sending, so the chunk that would pass the cap is never sent.
      total_ += chunk.size();
      if (total_ > kMaxRelayReplyBytes) return check(fail(std::string(kRelayReplyTooLarge)));
      if (!send(chunk_event(chunk))) return false;
    }
    return true;
  }

  const std::optional<std::string>& failure() const { return failure_; }
  int status() const { return status_; }

 private:
  bool check(Status status) {
    if (!status) failure_ = std::move(status.error());
    return status.has_value();
  }
  // A failed send means the page's channel no longer takes events.
  bool send(const Json& event) {
    if (serialize_workspace_event(channel_, event)) return true;
    failure_ = std::string(kRelayPageClosed);
    return false;
  }

  const CancelFlag& flag_;
  const AuthState& auth_;
  std::string_view access_id_;
  const Channel& channel_;
  std::optional<std::string> failure_;
  int status_ = 0;
  std::size_t total_ = 0;
};

// `registration` holds the request's slot from its registration on; the caller lets it go
// once the page has heard how the request ended.
Status relay_steps(AuthState& auth, Requests& requests, std::string_view access_id, const WorkspaceRequest& request,
                   const Channel& channel, std::optional<RequestRegistration>& registration) {
  // An invalid request fails before it takes a slot, so it never blocks its id.
  if (auto checked = check_workspace_request(request); !checked) return checked;
  auto taken = RequestRegistration::take(requests, request_key(access_id, request.id));
  if (!taken) return fail(taken.error());
  registration.emplace(std::move(*taken));
  const CancelFlag& flag = registration->cancel_flag();

  // Renewal comes before the first cancel and session check, so a cancel that arrives during
  // renewal still stops the request before it is sent.
  if (auto renewed = renew_access(auth, access_id); !renewed) return renewed;
  if (auto live = check_request_cancelled(flag, auth, access_id); !live) return live;
  // The generation says which session this request speaks for when its answer is a 401.
  auto session = session_cookie_and_generation(auth, access_id);
  if (!session) return fail(session.error());
  auto url = relay_url(auth, request);
  if (!url) return fail(url.error());

  HttpRequest http(request.method, std::move(*url));
  http.timeout = kRelayTimeout;
  // The route segments decide which extra headers the request gets.
  const std::vector<std::string_view> segments = route_segments(request.pathname());
  add_service_headers(http, request, segments, session->cookie);
  auto body = decode_body(request.body);
  if (!body) return fail(body.error());
  http.body = std::move(*body);

  ReplyRelay relay(flag, auth, access_id, channel);
  http.on_headers = [&relay](int status, const HttpHeaders& headers) { return relay.on_head(status, headers); };
  http.on_body_chunk = [&relay](std::string_view bytes) { return relay.on_body(bytes); };
  auto sent = auth.client.send(http);
  // The relay's own failure is read first, so a stop made by a callback reports its cause instead
  // of the client's error.
  if (relay.failure()) return fail(*relay.failure());
  // A failure after the reply head was received reads as an interrupted read; one before it reads
  // as unreachable.
  if (!sent) return fail(std::string(sent.error().head_received ? kRelayReadFailed : kRelayUnreachable));

  // A cancel or session end after the last chunk still turns into an error instead of "end".
  if (auto live = check_request_cancelled(flag, auth, access_id); !live) return live;
  if (!serialize_workspace_event(channel, end_event())) return fail(std::string(kRelayPageClosed));
  // Only account-service replies reset the session. The reset happens only if the session
  // generation taken before sending is still current, so a request sent under an older session
  // cannot end a newer one.
  if (relay.status() == 401 && !request.flags.site && !request.flags.media) {
    reset_session_if_current(auth, access_id, session->generation);
  }
  return {};
}

}  // namespace

Status check_request_cancelled(const CancelFlag& flag, const AuthState& auth, std::string_view access_id) {
  if (flag.load()) return fail(std::string(kRelayAborted));
  auto store = require_session(auth, access_id);
  if (!store) return fail(store.error());
  return {};
}

void add_service_headers(HttpRequest& http, const WorkspaceRequest& request, Segments segments,
                         const std::optional<std::string>& cookie) {
  // The session cookie goes only to the account service, never to the site or the media origin.
  const bool account_service = !request.flags.site && !request.flags.media;
  if (account_service && cookie) http.headers.emplace_back("Cookie", *cookie);
  // Matches exactly three segments, e.g. POST "connectors/x/revoke"; that request also carries the
  // web origin.
  if (request.method == "POST" && segments.size() == 3 && segments[0] == "connectors" && segments[2] == "revoke") {
    if (auto origin = web_origin()) http.headers.emplace_back("Origin", origin->origin());
  }
  // The request's own headers follow the service headers, in their given order.
  for (const auto& header : request.headers) http.headers.push_back(header);
}

// Only whether the send succeeded is kept; its error text is dropped.
bool serialize_workspace_event(const Channel& channel, const Json& event) { return channel.send(event).has_value(); }

Status relay_workspace_request(AuthState& auth, Requests& requests, std::string_view access_id,
                               const WorkspaceRequest& request, const Channel& channel) {
  std::optional<RequestRegistration> registration;
  auto relayed = relay_steps(auth, requests, access_id, request, channel, registration);
  // The error event's own send result is ignored, because the page may already be gone.
  if (!relayed) (void)serialize_workspace_event(channel, error_event(relayed.error()));
  registration.reset();  // the slot goes after the "error" event: the page may reuse the id then
  return relayed;
}

}  // namespace quarvel
