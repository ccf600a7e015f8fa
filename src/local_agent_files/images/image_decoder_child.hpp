#pragma once
// The image decoder child: the conversion of an attached picture (image_conversion.hpp) runs
// here, in a mode of this executable that opens its own shared image with libpng, libjpeg and
// libwebp, never in the application beside the signed-in session. The parent (normalize_image)
// caps its address space and its time.
//
// Request, on standard input (an in-memory file): "<format> <size>\n" (common/sized_request.hpp,
// format "jpeg", "png" or "webp") and the file's bytes. Answer, on standard output: either
// "<mime type> <size>\n" and the converted file's bytes, or "error <text>\n" with the text of the
// step that refused the file. The parent trusts neither before checking it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kImageDecodeSwitch = "--quarvel-image-decode";
inline constexpr std::string_view kImageAnswerErrorWord = "error";
// Longest answer header: "error" and the longest text, with room to spare.
inline constexpr std::size_t kMaxImageAnswerHeader = 256;

// The exit code: 0 once the answer is written, 101 when the request, the confinement or the
// answer failed.
int run_image_decoder_child();

// The image decoder's system call filter (common/process/system_call_filter.hpp): it computes and
// writes its answer, nothing else. Installed on the calling process for good.
Status confine_image_decoder();

// The answer header as the parent reads it (without its line feed): a refusal's text, or the
// converted file's type and size.
struct ImageAnswerHeader {
  std::optional<std::string> error;
  std::string mime_type;
  std::size_t size = 0;
};
std::optional<ImageAnswerHeader> read_image_answer_header(std::string_view line);

}  // namespace quarvel
