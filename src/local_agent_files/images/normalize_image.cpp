/*
 * Runs the parent side of image normalisation. It checks the file locally, starts a fresh child
 * from the program with the decode switch, and sends it the sized request header and the bytes on
 * standard input. It reads the answer line and then the body under one deadline, and turns the
 * result into a data URL. Every failure of the child collapses into kImageUndecodable; only
 * refusal texts that convert_image may produce are passed on.
 */
#include "local_agent_files/images/normalize_image.hpp"

#include <utility>

#include "common/process/child_process.hpp"
#include "common/hashes.hpp"
#include "common/sized_request.hpp"
#include "local_agent_files/images/image_decoder.hpp"
#include "local_agent_files/images/image_decoder_child.hpp"
#include "local_agent_files/images/image_limits.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> undecodable() { return fail(std::string(kImageUndecodable)); }

// The file the child sent, checked against what it may send.
bool is_sound_image(std::string_view mime_type, std::string_view bytes) {
  // Only the first bytes are compared, against the PNG signature or the JPEG start-of-image
  // marker; nothing is decoded here.
  if (mime_type == "image/png") return bytes.starts_with("\x89PNG\r\n\x1A\n");
  if (mime_type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  return false;
}

}  // namespace

std::string image_data_url(std::string_view mime_type, std::string_view bytes) {
  return "data:" + std::string(mime_type) + ";base64," + base64_encode(bytes);
}

Result<std::string> normalize_image(std::string_view bytes, std::string_view extension,
                                    const ImageDecoderProgram& program) {
  auto format = check_image_file(bytes, extension);
  if (!format) return std::unexpected(std::move(format.error()));
  auto spec = file_reader_spec(program, kImageDecodeSwitch);
  if (!spec) return undecodable();
  const std::string header = sized_request_header(image_format_name(*format), bytes.size());
  spec->stdin_bytes = {header, bytes};
  // Taken before spawning, so both reads share one wall-clock limit.
  const Deadline deadline = std::chrono::steady_clock::now() + file_reader_limits(program).wall_clock;
  // Dropping the handle on any way out kills the child.
  auto process = spawn(*spec);
  if (!process) return undecodable();
  auto line = process->read_line(kMaxImageAnswerHeader, deadline);
  if (!line) return undecodable();
  const auto answer = read_image_answer_header(*line);
  if (!answer) return undecodable();
  if (answer->error) {
    // A refusal text outside the known set becomes kImageUndecodable, so only the known texts
    // reach the caller.
    if (!is_conversion_refusal(*answer->error)) return undecodable();
    return fail(std::move(*answer->error));
  }
  // The size is refused before any byte of the body is read.
  if (answer->size > kMaxEncodedImageBytes) return undecodable();
  auto image = process->read_to_end(kMaxEncodedImageBytes, deadline);
  // The body must match the announced size exactly and begin with the signature of the announced
  // type.
  if (!image || image->size() != answer->size || !is_sound_image(answer->mime_type, *image)) return undecodable();
  return image_data_url(answer->mime_type, *image);
}

}  // namespace quarvel
