#pragma once
// Collects one reply from libcurl's header and write callbacks: the final head
// (interim 1xx heads and followed redirects are skipped), the body within its cap,
// and the caller's streaming callbacks. Records why it stopped a transfer, since
// libcurl reports every such stop as the same write error.
#include <cstddef>
#include <optional>
#include <stop_token>

#include "common/http_client.hpp"

namespace quarvel {

class HttpReplyReader {
 public:
  enum class Stop { none, cancelled, too_large, by_callback };

  HttpReplyReader(const HttpRequest& request, std::optional<std::size_t> max_body, bool follow_redirects,
                  std::stop_token stop);

  // libcurl callbacks; `user` is the reader.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

  // Ends the head when the transfer ended without a body; false when on_headers refused.
  bool finish_head();

  Stop stopped() const { return stopped_; }
  bool head_received() const { return head_done_; }
  HttpResponse take_response() { return std::move(response_); }
  const HttpResponse& response() const { return response_; }
  // Hands the body collected so far to `out` (whose old content is dropped) and starts anew.
  void take_body(std::string& out) {
    out.clear();
    out.swap(response_.body);
  }

 private:
  bool header_line(std::string_view line);
  bool body(std::string_view chunk);

  const HttpRequest& request_;
  std::optional<std::size_t> max_body_;
  bool follow_redirects_;
  std::stop_token stop_;
  HttpResponse response_;
  bool head_done_ = false;
  std::size_t body_bytes_ = 0;
  Stop stopped_ = Stop::none;
};

}  // namespace quarvel
