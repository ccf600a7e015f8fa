#include "frames/preview_server.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/session_age.hpp"
#include "common/http_headers.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxRequestBytes = 4096;
// For the whole request and the whole answer: a client that trickles its bytes, either
// way, holds the one-at-a-time server no longer.
constexpr std::chrono::milliseconds kReceiveTimeout{2000};
constexpr std::chrono::milliseconds kSendTimeout{3000};
// After a failed accept (out of descriptors, say), so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The lines of the request, each without its line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) return lines;
    text.remove_prefix(feed + 1);
  }
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Exactly one Host field in the head, naming this server as a page loading the frame's
// address does. Anything else may be a rebound host name reaching for the documents.
bool names_this_server(const std::vector<std::string_view>& lines, std::uint16_t port) {
  const std::string expected = "127.0.0.1:" + std::to_string(port);
  int hosts = 0;
  bool matches = false;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !equal_ignoring_ascii_case(lines[i].substr(0, colon), "host")) continue;
    ++hosts;
    matches = trim_blanks(lines[i].substr(colon + 1)) == expected;
  }
  return hosts == 1 && matches;
}

// "%2e", "%2f" or "%5c" in either case.
bool encodes_dot_or_slash(std::string_view target) {
  for (std::size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1)) {
    if (at + 2 >= target.size()) return false;
    const char high = target[at + 1];
    const char low = static_cast<char>(target[at + 2] | 0x20);
    if ((high == '2' && (low == 'e' || low == 'f')) || (high == '5' && low == 'c')) return true;
  }
  return false;
}

// The token a request asks for, when it is a well-formed GET of this server.
std::optional<std::string> requested_token(std::string_view request, std::uint16_t port) {
  const std::string text = to_valid_utf8(request);
  const std::vector<std::string_view> lines = lines_of(text);
  const std::vector<std::string_view> words = words_of(lines.front());
  if (words.size() != 3 || words[0] != "GET") return std::nullopt;
  if (encodes_dot_or_slash(words[1]) || !names_this_server(lines, port)) return std::nullopt;
  std::string_view token = words[1];
  while (token.starts_with('/')) token.remove_prefix(1);
  return std::string(token);
}

}  // namespace

std::string preview_content_security_policy(std::string_view media_origin) {
  std::string policy = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:";
  if (!media_origin.empty()) {
    policy += ' ';
    policy += media_origin;
  }
  policy +=
      "; font-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; sandbox allow-scripts";
  return policy;
}

std::string preview_reply(const std::string* document, std::string_view policy) {
  const std::string_view body = document != nullptr ? std::string_view(*document) : kPreviewClosed;
  std::string reply = document != nullptr ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  reply += "Content-Type: text/html; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "Content-Security-Policy: " + std::string(policy) + "\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "Connection: close\r\n";
  reply += "\r\n";
  reply += body;
  return reply;
}

std::string answer_preview_request(std::string_view request, std::uint16_t port, FrameRegistry& registry,
                                   const AuthState& auth, std::string_view policy) {
  const auto token = requested_token(request, port);
  if (!token) return preview_reply(nullptr, policy);
  std::optional<std::string> document;
  {
    auto frames = registry.lock();
    if (!frames) return preview_reply(nullptr, policy);
    auto found = (*frames)->find(*token);
    if (found == (*frames)->end()) return preview_reply(nullptr, policy);
    const PreviewFrame& frame = found->second;
    if (whole_seconds_since(auth.clock, frame.created) >= kFrameLifetime) return preview_reply(nullptr, policy);
    // Under the registry lock: the registry lock comes before the session slot's.
    if (!require_session(auth, frame.access_id)) return preview_reply(nullptr, policy);
    document = frame.html;
  }
  return preview_reply(&*document, policy);
}

void serve_preview_frames(LoopbackListener listener, std::uint16_t port, std::shared_ptr<FrameRegistry> registry,
                          std::shared_ptr<AuthState> auth, std::string policy) {
  for (;;) {
    auto connection = listener.accept();
    if (!connection) {
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    const std::string request =
        receive_head(connection->get(), kMaxRequestBytes, std::chrono::steady_clock::now() + kReceiveTimeout);
    const std::string reply = answer_preview_request(request, port, *registry, *auth, policy);
    (void)send_all_before(connection->get(), reply, std::chrono::steady_clock::now() + kSendTimeout);
    close_after_reply(std::move(*connection));
  }
}

}  // namespace quarvel
