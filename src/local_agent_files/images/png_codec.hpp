#pragma once
// PNG through libpng, under the size limits of images shown to the model: sides above
// 12,000 pixels are refused while the header is read, ancillary chunks the conversion does
// not use (text, colour profiles and the like) are skipped unread, so a compressed one
// cannot inflate, and no chunk may allocate more than the file could hold.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/images/image_decoder.hpp"

namespace quarvel {

// A decoder over `bytes`, which must outlive it, with the header read; kImageUndecodable
// when the header cannot be read or passes the limits. The EXIF block is the first eXIf
// chunk before the image data.
Result<std::unique_ptr<ImageDecoder>> open_png_decoder(std::string_view bytes);

// The RGBA image as an 8-bit RGBA PNG written into `buffer` from its start; the number of
// bytes written, or nothing when the PNG does not fit (writing stops at the buffer's end).
std::optional<std::size_t> encode_png(const PixelImage& rgba, std::span<std::uint8_t> buffer);

}  // namespace quarvel
