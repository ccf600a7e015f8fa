/*
 * Reads account-service replies: it picks the session cookie out of the set-cookie headers and
 * turns a refusal body into one message.
 */
#include "auth/service_reply.hpp"

#include <algorithm>

namespace quarvel {
namespace {

constexpr std::string_view kCookiePrefix = "sessionId=";
constexpr std::size_t kCookieMin = 10;
constexpr std::size_t kCookieMax = 4095;

bool is_visible_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

bool is_session_cookie_text(std::string_view text) {
  // The minimum of 10 is the prefix's own length, so "sessionId=" with an empty value still
  // passes.
  return text.size() >= kCookieMin && text.size() <= kCookieMax && text.starts_with(kCookiePrefix);
}

std::optional<std::string> session_cookie_from(const HttpHeaders& headers) {
  for (std::string_view value : headers.get_all("set-cookie")) {
    if (!is_visible_header_text(value)) continue;
    // Only the name=value pair before the first ";" is kept, so "sessionId=abc123; Path=/" yields
    // "sessionId=abc123". With no ";", find returns npos and substr keeps the whole value.
    std::string_view pair = value.substr(0, value.find(';'));
    if (is_session_cookie_text(pair)) return std::string(pair);
  }
  return std::nullopt;
}

std::string service_error_message(const Json& reply, int status) {
  if (reply.is_object()) {
    auto message = reply.find("message");
    if (message != reply.end() && message->is_string()) return message->get<std::string>();
    if (message != reply.end() && message->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& part : *message) {
        if (!part.is_string()) continue;
        // The separator is added only after a string was written, so skipped elements leave no
        // empty gaps; a list with no strings yields an empty message.
        if (!first) joined += "；";
        joined += part.get_ref<const std::string&>();
        first = false;
      }
      return joined;
    }
  }
  return "请求失败（" + std::to_string(status) + "）";
}

}  // namespace quarvel
