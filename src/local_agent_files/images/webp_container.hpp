#pragma once
// The RIFF container of a WebP file, walked before any decoder sees the bytes: it must be
// whole and hold exactly one still bitstream of an acceptable size. Pure; any thread.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kWebpIncomplete = "WebP 图片数据不完整";
inline constexpr std::string_view kWebpAnimated = "请选择静态 WebP 图片，或将所需画面另存为 PNG";

struct WebpContainer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view exif;  // the first "EXIF" chunk's data, empty when there is none
  bool has_exif = false;
};

// Checks a file that starts with "RIFF", four bytes and "WEBP": the RIFF size must be the
// file length minus 8; every chunk (code, size, data, a pad byte after odd data) must lie
// within the file; no "ANIM" or "ANMF" (kWebpAnimated); at most one "VP8X", of 10 bytes;
// exactly one bitstream chunk ("VP8L" over 4 bytes or "VP8 " over 9), whose size, and the
// "VP8X" canvas, pass check_image_size and agree. Else kWebpIncomplete or the size text.
Result<WebpContainer> check_webp_container(std::string_view file);

}  // namespace quarvel
