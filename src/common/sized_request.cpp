#include "common/sized_request.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace quarvel {

std::string sized_request_header(std::string_view word, std::size_t size) {
  return std::string(word) + " " + std::to_string(size) + "\n";
}

Result<SizedRequest> read_sized_request(int fd, std::size_t max_body) {
  // The header a byte at a time, so that nothing of the body is read with it.
  std::string header;
  for (char c = 0; c != '\n';) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || header.size() > kMaxRequestHeader) return fail("no request header");
    if (c != '\n') header += c;
  }
  const std::size_t space = header.find(' ');
  if (space == std::string::npos) return fail("malformed request header");
  const std::string_view digits = std::string_view(header).substr(space + 1);
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || size > max_body) {
    return fail("malformed request header");
  }

  SizedRequest request{.word = header.substr(0, space), .body = {}};
  std::size_t filled = 0;
  // The count handed to the callback can be the string's capacity (libstdc++ 12 passes 30 for
  // 16 to 29 bytes): read no more than announced.
  request.body.resize_and_overwrite(size, [&](char* data, std::size_t) {
    while (filled < size) {
      const ssize_t got = ::read(fd, data + filled, size - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  });
  if (filled != size) return fail("request body shorter than announced");
  char extra = 0;
  ssize_t more = 0;
  while ((more = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
  }
  if (more != 0) return fail("request body longer than announced");
  return request;
}

}  // namespace quarvel
