/*
 * Reads the orientation value from an EXIF block by walking its TIFF structure. The "II" or "MM"
 * mark sets the byte order, the value 42 must follow, and then the offset of the first directory
 * is read. That directory's 12-byte entries are scanned for the orientation tag.
 */
#include "local_agent_files/images/exif_orientation.hpp"

#include <cstdint>

namespace quarvel {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::size_t kEntrySize = 12;

// Reads unsigned values in the block's byte order without any bounds check, so callers must prove
// each range with has() first.
class TiffReader {
 public:
  TiffReader(std::string_view bytes, bool big_endian) : bytes_(bytes), big_endian_(big_endian) {}

  // The comparison is written as a subtraction so that offset plus length cannot overflow. With 10
  // bytes, offset 8 and length 4, the check is 4 <= 2, which is false.
  bool has(std::size_t offset, std::size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint32_t u16(std::size_t offset) const { return value(offset, 2); }
  std::uint32_t u32(std::size_t offset) const { return value(offset, 4); }

 private:
  std::uint32_t value(std::size_t offset, int length) const {
    std::uint32_t out = 0;
    for (int i = 0; i < length; ++i) {
      // The bytes 01 02 read as 0x0102 in big-endian order and as 0x0201 in little-endian order.
      const auto byte = static_cast<std::uint8_t>(bytes_[offset + (big_endian_ ? i : length - 1 - i)]);
      out = (out << 8) | byte;
    }
    return out;
  }

  std::string_view bytes_;
  bool big_endian_;
};

}  // namespace

std::optional<int> exif_orientation(std::string_view exif) {
  constexpr std::string_view kExifHeader{"Exif\0\0", 6};
  if (exif.starts_with(kExifHeader)) exif.remove_prefix(kExifHeader.size());
  if (exif.size() < 8) return std::nullopt;
  const std::string_view order = exif.substr(0, 2);
  if (order != "II" && order != "MM") return std::nullopt;
  const TiffReader tiff(exif, order == "MM");
  if (tiff.u16(2) != 42) return std::nullopt;
  const std::size_t directory = tiff.u32(4);
  // An offset below 8 would point into the header itself.
  if (directory < 8 || !tiff.has(directory, 2)) return std::nullopt;
  const std::size_t entries = tiff.u16(directory);
  // The whole entry table is checked once, so every read in the loop stays in range. At most
  // 65,535 entries times 12 bytes cannot overflow.
  if (!tiff.has(directory + 2, entries * kEntrySize)) return std::nullopt;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + i * kEntrySize;
    if (tiff.u16(entry) != kOrientationTag) continue;
    const std::uint32_t type = tiff.u16(entry + 2);
    if (tiff.u32(entry + 4) != 1) return std::nullopt;  // one value, held in the entry itself
    std::uint32_t orientation = 0;
    if (type == kTypeShort) {
      orientation = tiff.u16(entry + 8);
    } else if (type == kTypeLong) {
      orientation = tiff.u32(entry + 8);
    } else if (type == kTypeByte) {
      // A byte value is the first byte of the value field in either byte order.
      orientation = static_cast<std::uint8_t>(exif[entry + 8]);
    } else {
      return std::nullopt;
    }
    if (orientation < 1 || orientation > 8) return std::nullopt;
    return static_cast<int>(orientation);
  }
  // A directory with no orientation entry means the image is upright.
  return 1;
}

}  // namespace quarvel
