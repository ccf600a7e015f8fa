/*
 * Builds the websocket handshake for the tutor from the account-service address. It swaps the
 * http(s) scheme for ws(s) and splits out the host, port, Host field and target, then attaches the
 * Cookie, Origin and subprotocol fields. Every text bound for a header is checked first, and any
 * failure returns one of the page's texts instead of a partial request.
 */
#include "tutor/tutor_request.hpp"

#include <algorithm>

#include "auth/service_url.hpp"
#include "common/url.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kAddressInvalid = "导师地址无效";
constexpr std::string_view kCookieInvalid = "登录凭证无效";
constexpr std::string_view kTicketHeaderInvalid = "导师凭证无效";

bool is_ticket_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Visible ASCII, space and tab: nothing that could end the field or the head.
bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The target must begin with "/" and hold no space, control or non-ASCII byte, since a space would
// split the request line.
bool is_request_target(std::string_view target) {
  return target.starts_with('/') && std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7f; });
}

Result<TutorRequest> websocket_address(const Url& service_address) {
  const std::string_view scheme = service_address.scheme() == "https" ? "wss" : "ws";
  const std::string& text = service_address.text();
  auto address = Url::parse(std::string(scheme) + text.substr(service_address.scheme().size()));
  // The rebuilt text must parse again and give back the scheme just set.
  if (!address || address->scheme() != scheme) return fail(std::string(kAddressInvalid));
  const auto port = address->port_or_default();
  std::string host = address->host();
  // Brackets come off only for resolving and the certificate check; the Host field below keeps
  // them, so "[::1]" resolves as "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  TutorRequest request;
  request.secure = scheme == "wss";
  request.host_header = address->host();
  if (address->port()) request.host_header += ":" + std::to_string(*address->port());
  request.host = std::move(host);
  request.target = address->path();
  if (address->query()) request.target += "?" + *address->query();
  // The checks run after the fields are built, so a missing port, an empty host or a bad Host or
  // target all give the same address failure.
  if (!port || request.host.empty() || !is_header_value(request.host_header) || !is_request_target(request.target)) {
    return fail(std::string(kAddressInvalid));
  }
  request.port = std::to_string(*port);
  return request;
}

}  // namespace

bool is_tutor_ticket(std::string_view ticket) { return ticket.size() == 43 && std::ranges::all_of(ticket, is_ticket_byte); }

Result<std::string> tutor_origin_header() {
  auto origin = web_origin();
  if (!origin) return fail(std::string(kAddressInvalid));
  return origin->origin();
}

// The steps run in order (address, cookie, origin, protocols), and the first failure is the one
// returned.
Result<TutorRequest> tutor_request(const AuthState& auth, std::string_view cookie, std::string_view ticket) {
  auto service_address = service_url(auth, kTutorPath);
  if (!service_address) return fail(service_address.error());
  auto request = websocket_address(*service_address);
  if (!request) return request;
  if (!is_header_value(cookie)) return fail(std::string(kCookieInvalid));
  request->cookie = std::string(cookie);
  auto origin = tutor_origin_header();
  if (!origin) return fail(origin.error());
  request->origin = std::move(*origin);
  request->protocols = std::string(kTutorSubprotocol) + ", " + std::string(ticket);
  // This check catches a ticket holding a comma-breaking control byte or non-ASCII byte and
  // answers with the ticket's own failure text.
  if (!is_header_value(request->protocols)) return fail(std::string(kTicketHeaderInvalid));
  return request;
}

}  // namespace quarvel
