/*
 * Sends one request to the account service. Every outcome becomes either a parsed JSON reply with
 * any new session cookie, or a single failure sentence. Transport errors are sorted by whether
 * response headers arrived. A 401 is tagged through auth_required, so callers such as renewal can
 * tell a rejected session from other failures.
 */
#include "auth/service_request.hpp"

#include "auth/service_reply.hpp"

namespace quarvel {
namespace {

std::string failure_text(const HttpError& error) {
  if (error.kind == HttpErrorKind::body_too_large) return std::string(kServiceReplyTooLarge);
  // Without a response head the request never got an answer; once headers arrived, a failure is
  // reported as an interrupted reply.
  if (!error.head_received) return std::string(kServiceUnreachable);
  return std::string(kServiceReplyInterrupted);
}

}  // namespace

Result<ServiceReply> service_request(const AuthState& auth, ServiceMethod method, std::string_view path,
                                     const std::optional<Json>& body, const std::optional<std::string>& cookie,
                                     std::chrono::seconds timeout) {
  auto url = auth.service_base.join(path);
  if (!url) return fail(std::string(kServicePathInvalid));

  HttpRequest request(method == ServiceMethod::post ? "POST" : "GET", std::move(*url));
  request.timeout = timeout;
  request.max_body_bytes = kServiceReplyLimit;
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }

  auto response = auth.client.send(request);
  if (!response) return fail(failure_text(response.error()));
  std::optional<std::string> new_cookie = session_cookie_from(response->headers);
  if (response->body.size() > kServiceReplyLimit) return fail(std::string(kServiceReplyTooLarge));

  // The body is read as JSON whatever the status: refusals carry their message in it.
  auto value = parse_json(response->body);
  if (!value) return fail(std::string(kServiceReplyMalformed));
  const int status = response->status;
  // The new cookie goes back only on a 2xx; a cookie set alongside an error status is dropped.
  if (status >= 200 && status <= 299) return ServiceReply{std::move(*value), std::move(new_cookie)};
  std::string message = service_error_message(*value, status);
  // Only 401 gets the marker; 403 and other refusals carry the bare message, so renew_access does
  // not end the session for them.
  if (status == 401) return fail(auth_required(message));
  return fail(std::move(message));
}

}  // namespace quarvel
