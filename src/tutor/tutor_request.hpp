#pragma once
// The opening handshake of a tutor connection: where it goes and the headers it carries.
// No I/O.
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kTutorPath = "/api/language-tutor/realtime";
inline constexpr std::string_view kTutorSubprotocol = "tutor-v1";

struct TutorRequest {
  bool secure = false;      // wss: TLS under the websocket
  std::string host;         // to resolve and to check the certificate against (IPv6 without brackets)
  std::string port;         // decimal
  std::string host_header;  // the Host field: the URL's host, and its port unless the default
  std::string target;       // path and query
  std::string cookie;       // the session cookie, unchanged
  std::string origin;       // the maker's web origin
  std::string protocols;    // "tutor-v1, " and the ticket: both offered as subprotocols
};

// A connection ticket: exactly 43 bytes, each an ASCII letter, digit, "-" or "_".
bool is_tutor_ticket(std::string_view ticket);

// The Origin field: the maker's web origin, scheme and host without a trailing "/".
Result<std::string> tutor_origin_header();

// The tutor endpoint on the account service, "wss" for an https base and "ws" otherwise
// (plain http is only ever a local base), with its Cookie, Origin and subprotocol fields.
// Fails with the texts the page shows: "导师地址无效", "登录凭证无效", "导师凭证无效", or
// the account-service address's own refusal.
Result<TutorRequest> tutor_request(const AuthState& auth, std::string_view cookie, std::string_view ticket);

}  // namespace quarvel
