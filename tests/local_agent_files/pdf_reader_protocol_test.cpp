// The PDF reader child's request framing, read from a real pipe.
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/error_of.hpp"

namespace {

using quarvel::pdf_request_header;
using quarvel::read_pdf_request;

// Writes `bytes` into a pipe, closes its writing end and reads the request from the other.
quarvel::Result<quarvel::PdfRequest> read_from_pipe(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  auto request = read_pdf_request(fds[0]);
  ::close(fds[0]);
  return request;
}

// Sizes on both sides of a short string's inline room, where the buffer's capacity and the
// announced size part.
TEST(PdfRequestFraming, ABodyOfTheAnnouncedSizeOnlyIsAccepted) {
  for (std::size_t size : {0, 1, 15, 16, 20, 29, 30, 31, 4096}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'p');
    auto exact = read_from_pipe(pdf_request_header(3, size) + body);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->page, 3);
    EXPECT_EQ(exact->bytes, body);

    auto longer = read_from_pipe(pdf_request_header(3, size) + body + "12345");
    EXPECT_EQ(quarvel::test::error_of(longer), "request body longer than announced");

    if (size > 0) {
      auto shorter = read_from_pipe(pdf_request_header(3, size) + body.substr(1));
      EXPECT_EQ(quarvel::test::error_of(shorter), "request body shorter than announced");
    }
  }
}

}  // namespace
