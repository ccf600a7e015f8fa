/*
 * Turns libcurl's header lines and body chunks into one HttpResponse. Each status line starts a
 * fresh head, so headers of interim replies and followed redirects are discarded. The blank line
 * ending the final head triggers finish_head, which runs on_headers once. Body chunks count
 * against the cap and go either to on_body_chunk or into the response. A refusal records its
 * reason in stopped_ and returns 0 to libcurl, which aborts the transfer.
 */
#include "common/http_reply_reader.hpp"

#include <charconv>

namespace quarvel {
namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// "HTTP/1.1 200 OK" gives 200 and "HTTP/2 404" gives 404; with no space, or no digits after it,
// the status stays 0.
int parse_status(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), status);
  return status;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpReplyReader::HttpReplyReader(const HttpRequest& request, std::optional<std::size_t> max_body,
                                 bool follow_redirects, std::stop_token stop)
    : request_(request), max_body_(max_body), follow_redirects_(follow_redirects), stop_(std::move(stop)) {}

std::size_t HttpReplyReader::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<HttpReplyReader*>(user);
  // Returning 0 instead of the byte count makes libcurl end the transfer with a write error.
  return reader->header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t HttpReplyReader::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<HttpReplyReader*>(user);
  return reader->body(std::string_view(data, size * count)) ? size * count : 0;
}

bool HttpReplyReader::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {  // a new head: interim, redirect or final
    response_.headers.clear();
    response_.status = parse_status(trim_blanks(line));
    head_done_ = false;
    return true;
  }
  // Lines after the final head are trailers and are ignored.
  if (head_done_) return true;  // trailers
  line = trim_blanks(line);
  if (!line.empty()) {
    const auto colon = line.find(':');
    // Lines without a colon are dropped.
    if (colon != std::string_view::npos) {
      response_.headers.add(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return true;
  }
  if (response_.status >= 100 && response_.status < 200) return true;
  // libcurl will fetch the Location, so this head is not the final one.
  if (follow_redirects_ && is_followed_redirect(response_.status) && response_.headers.get("location")) return true;
  return finish_head();
}

bool HttpReplyReader::finish_head() {
  if (head_done_) return true;
  head_done_ = true;
  if (request_.on_headers && !request_.on_headers(response_.status, response_.headers)) {
    stopped_ = Stop::by_callback;
    return false;
  }
  return true;
}

bool HttpReplyReader::body(std::string_view chunk) {
  if (stop_.stop_requested()) {
    stopped_ = Stop::cancelled;
    return false;
  }
  if (!finish_head()) return false;
  // Written as a subtraction so the sum cannot overflow; body_bytes_ never exceeds the cap. With a
  // cap of 10 and 8 bytes taken, a 3-byte chunk is refused.
  if (max_body_ && chunk.size() > *max_body_ - body_bytes_) {
    stopped_ = Stop::too_large;
    return false;
  }
  body_bytes_ += chunk.size();
  if (request_.on_body_chunk) {
    if (!request_.on_body_chunk(chunk)) {
      stopped_ = Stop::by_callback;
      return false;
    }
    return true;
  }
  response_.body.append(chunk);
  return true;
}

}  // namespace quarvel
