#pragma once
// One image file opened by its format's decoder: first its header (size, pixel format,
// EXIF), then, only when the caller has checked those, its pixels. Blocking computation on
// the caller's thread; a decoder is used by one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/images/pixels.hpp"

namespace quarvel {

inline constexpr std::string_view kImageUndecodable = "图片无法解码或尺寸过大";
inline constexpr std::string_view kImageDataCorrupt = "图片数据损坏，无法读取";

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;

  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Bytes per pixel of the image in the decoder's own pixel format (a 16-bit RGBA PNG has 8).
  virtual std::uint32_t bytes_per_pixel() const = 0;
  // The file's EXIF block, when it has one.
  virtual std::optional<std::string> exif() const = 0;
  // The pixels as 8-bit RGB (JPEG) or RGBA (PNG, WebP). kImageDataCorrupt when the data is
  // cut or damaged, kImageUndecodable when decoding would pass the decoder's limits.
  virtual Result<PixelImage> decode() = 0;
};

}  // namespace quarvel
