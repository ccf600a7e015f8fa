#pragma once
// JPEG through libjpeg-turbo, under the limits of images shown to the model: sides above
// 12,000 pixels are refused after the header, the decoder's working memory is capped at
// 64 MiB, a progressive file may have at most kMaxJpegScans scans (each one a pass over the
// whole image), and the library's corrupt-data warnings are errors, so a cut file is refused
// instead of being padded with grey.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/images/image_decoder.hpp"

namespace quarvel {

// Real files have about ten; thousands are a known way to make a small file cost minutes.
inline constexpr int kMaxJpegScans = 256;

// A decoder over `bytes`, which must outlive it, with the header read; kImageUndecodable
// when the header cannot be read or a side passes 12,000. Grey, RGB and YCbCr files decode
// to RGB, CMYK and YCCK ones through CMYK to RGB. The EXIF block is the first APP1 segment
// that begins with "Exif\0\0".
Result<std::unique_ptr<ImageDecoder>> open_jpeg_decoder(std::string_view bytes);

// The RGB image as a baseline JPEG of quality 87 (the standard's tables scaled, 4:4:4
// sampling, JFIF header) written into `buffer` from its start; the number of bytes written,
// or nothing when it does not fit (writing stops at the buffer's end).
std::optional<std::size_t> encode_jpeg(const PixelImage& rgb, std::span<std::uint8_t> buffer);

}  // namespace quarvel
