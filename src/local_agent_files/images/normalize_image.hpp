#pragma once
// An attached image made fit for the model: checked against fixed limits before any
// decoding, decoded, reduced to fit 2,048 x 2,048, turned upright by its EXIF orientation
// and encoded as PNG or JPEG within 1 MiB, as a data URL (image_conversion.hpp). The same call
// checks a picked image, so the picker refuses exactly what the model would.
//
// The file's size, extension and signature are checked here; the decoding runs in the image
// decoder child (image_decoder_child.hpp: this executable in its image mode, started afresh for
// each call) with no environment, its address space capped and a wall-clock limit after which
// it is killed (1 GiB, 30 s). A file that crashes a decoder, loops in it or exhausts its memory ends that
// child, never the application. Blocks the calling thread (blocking work) for the child's
// time; calls may run side by side.
#include <string>
#include <string_view>

#include "common/process/mode_child.hpp"
#include "common/result.hpp"
#include "local_agent_files/images/image_conversion.hpp"

namespace quarvel {

// Which program plays the child (common/process/mode_child.hpp): empty, this executable with its image
// decoder switch.
using ImageDecoderProgram = FileReaderProgram;

// "data:" + MIME type + ";base64," + the bytes in standard Base64 with padding.
std::string image_data_url(std::string_view mime_type, std::string_view bytes);

// The image file `bytes` of extension `extension` (jpg, jpeg, png or webp in any case) as a
// data URL of type image/png or image/jpeg, or the text of the first check that fails. A child
// that cannot start, dies, overruns or answers what it may not gives kImageUndecodable.
Result<std::string> normalize_image(std::string_view bytes, std::string_view extension,
                                    const ImageDecoderProgram& program = {});

}  // namespace quarvel
