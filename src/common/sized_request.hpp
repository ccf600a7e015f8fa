#pragma once
// The request a child that parses a file gets on its standard input (an in-memory file): one
// header line, "<word> <size>\n", then exactly <size> bytes, then the end of input.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// Longest header line: a word or a 64-bit number, a space, a 64-bit number.
inline constexpr std::size_t kMaxRequestHeader = 64;

struct SizedRequest {
  std::string word;
  std::string body;
};

// `word` holds no space or line feed.
std::string sized_request_header(std::string_view word, std::size_t size);

// Reads the whole request from the descriptor, which blocks. A header over its limit or without
// its space, a size over `max_body`, fewer or more bytes than announced: an error. The body goes
// straight into one buffer of the announced size.
Result<SizedRequest> read_sized_request(int fd, std::size_t max_body);

}  // namespace quarvel
