/*
 * Runs the image decoder child's side of the exchange and parses the first line of its answer for
 * the parent. run_image_decoder_child duplicates standard output, installs the system call filter,
 * reads one sized request from standard input, converts it and writes one answer before exiting.
 * read_image_answer_header parses that answer's first line in the parent.
 */
#include "local_agent_files/images/image_decoder_child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "common/pipe_writer.hpp"
#include "common/sized_request.hpp"
#include "common/process/system_call_filter.hpp"
#include "local_agent_files/images/image_conversion.hpp"
#include "local_agent_files/images/image_limits.hpp"

namespace quarvel {
namespace {

// The exit code for every failed step of the exchange; the parent reads no answer line and reports
// the file as undecodable.
inline constexpr int kExchangeFailed = 101;

// The header's size is the exact byte count of the converted file, which the parent compares with
// what it reads.
std::string answer_of(const Result<ConvertedImage>& converted) {
  if (!converted) return std::string(kImageAnswerErrorWord) + " " + converted.error() + "\n";
  return std::string(converted->mime_type) + " " + std::to_string(converted->bytes.size()) + "\n" + converted->bytes;
}

}  // namespace

Status confine_image_decoder() {
  return confine_system_calls(computing_filter());
}

int run_image_decoder_child() {
  // The copy of standard output goes on the lowest free descriptor from 3 up and is made before
  // the filter is installed.
  PipeWriter output(OwnedFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)));
  if (auto confined = confine_image_decoder(); !confined) return unconfined_exit(confined.error());
  auto request = read_sized_request(STDIN_FILENO, kMaxImageFileBytes);
  if (!request) return kExchangeFailed;
  const auto format = image_format_named(request->word);
  // An unknown format word ends the child without any answer.
  if (!format) return kExchangeFailed;
  const std::string answer = answer_of(convert_image(request->body, *format));
  // The child sets no deadline of its own; the parent's wall-clock limit bounds the write.
  const bool written = output.write_all(answer, kNoDeadline, {}).has_value();
  // Nothing is left to flush: end here rather than free what the decoders left.
  std::_Exit(written ? 0 : kExchangeFailed);
}

// For example, "image/png 5120" gives that type and size, while "error <text>" keeps any text,
// which the parent checks itself. A line with no space, or a size that is empty, has non-digits,
// has trailing characters or overflows size_t, gives nothing.
std::optional<ImageAnswerHeader> read_image_answer_header(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = line.substr(space + 1);
  if (word == kImageAnswerErrorWord) return ImageAnswerHeader{.error = std::string(rest), .mime_type = {}, .size = 0};
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return ImageAnswerHeader{.error = std::nullopt, .mime_type = std::string(word), .size = size};
}

}  // namespace quarvel
