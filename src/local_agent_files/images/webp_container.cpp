/*
 * Checks a WebP file's RIFF chunk list without decoding it. The size comes from the single
 * bitstream chunk and is matched against any VP8X canvas, and the first EXIF chunk's data is
 * recorded as a view into `file`.
 */
#include "local_agent_files/images/webp_container.hpp"

#include <optional>

#include "local_agent_files/images/image_limits.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kChunkHeader = 8;

// Reads `length` bytes from offset, least significant first: bytes 10 27 00 00 give 0x2710 =
// 10000.
std::uint32_t little_endian(std::string_view bytes, std::size_t offset, int length) {
  std::uint32_t out = 0;
  for (int i = length - 1; i >= 0; --i) out = (out << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  return out;
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

}  // namespace

Result<WebpContainer> check_webp_container(std::string_view file) {
  // The RIFF size counts everything after the first 8 bytes, and that must include at least the
  // four letters of the form type.
  if (file.size() < 12 || little_endian(file, 4, 4) < 4 || little_endian(file, 4, 4) != file.size() - 8) {
    return fail(std::string(kWebpIncomplete));
  }
  WebpContainer out;
  std::optional<Size> canvas;
  std::optional<Size> bitstream;
  std::size_t at = 12;
  while (at < file.size()) {
    const std::size_t left = file.size() - at;
    if (left < kChunkHeader) return fail(std::string(kWebpIncomplete));
    const std::string_view code = file.substr(at, 4);
    const std::uint64_t size = little_endian(file, at + 4, 4);
    // Odd-sized data is followed by a pad byte, so a 5-byte chunk takes 14 bytes including its
    // header.
    const std::uint64_t padded = size + (size & 1);
    if (padded > left - kChunkHeader) return fail(std::string(kWebpIncomplete));
    const std::string_view data = file.substr(at + kChunkHeader, static_cast<std::size_t>(size));
    at += kChunkHeader + static_cast<std::size_t>(padded);

    if (code == "ANIM" || code == "ANMF") return fail(std::string(kWebpAnimated));
    if (code == "VP8X") {
      if (canvas || size != 10) return fail(std::string(kWebpIncomplete));
      // Each canvas side is stored in 3 bytes as one less than the size.
      canvas = Size{little_endian(data, 4, 3) + 1, little_endian(data, 7, 3) + 1};
      if (auto fits = check_image_size(canvas->width, canvas->height); !fits) return fail(std::move(fits.error()));
    } else if (code == "VP8L" || code == "VP8 ") {
      const bool lossless = code == "VP8L";
      // A lossless chunk needs data bytes 1 to 4 and a lossy one needs bytes 6 to 9, which gives
      // the minimum sizes.
      if (bitstream || size <= (lossless ? 4u : 9u)) return fail(std::string(kWebpIncomplete));
      if (lossless) {
        const std::uint32_t bits = little_endian(data, 1, 4);
        // After one signature byte, two 14-bit fields hold width - 1 and height - 1.
        bitstream = Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
      } else {
        // The top two bits of each 16-bit field are masked off.
        bitstream = Size{little_endian(data, 6, 2) & 0x3FFF, little_endian(data, 8, 2) & 0x3FFF};
      }
      if (auto fits = check_image_size(bitstream->width, bitstream->height); !fits) {
        return fail(std::move(fits.error()));
      }
    } else if (code == "EXIF" && !out.has_exif) {
      out.exif = data;
      out.has_exif = true;
    }
  }
  if (!bitstream || (canvas && (canvas->width != bitstream->width || canvas->height != bitstream->height))) {
    return fail(std::string(kWebpIncomplete));
  }
  out.width = bitstream->width;
  out.height = bitstream->height;
  return out;
}

}  // namespace quarvel
