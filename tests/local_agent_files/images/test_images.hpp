#pragma once
// Image files for the image tests and benchmarks, written by the real encoders (libpng,
// libjpeg, libwebp) from pixels the caller gives, and the readers that check what came
// out. Broken files are made from these by hand in the tests. Failures throw
// std::runtime_error: a fixture that cannot be made is a broken test, not a result.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent_files/images/pixels.hpp"

namespace quarvel::test {

// Samples of an image in a file's own layout (16-bit samples big-endian, as PNG stores
// them): `row_bytes` bytes a row. When `rows` holds
// a single row it stands for every row, which keeps large flat pictures cheap.
struct RawRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_bytes = 0;
  std::vector<std::uint8_t> rows;

  const std::uint8_t* row(std::uint32_t y) const {
    return rows.data() + (rows.size() == row_bytes ? 0 : std::size_t{y} * row_bytes);
  }
};

// An 8-bit image of `channels` channels whose pixel (x, y) is `pixel(x, y)` (the first
// `channels` values are used).
using PixelRule = std::function<std::array<std::uint8_t, 4>(std::uint32_t x, std::uint32_t y)>;
RawRows make_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels, const PixelRule& pixel);
// Every row the same.
RawRows flat_rows(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel);
// A picture that compresses like a photograph: smooth shading, edges and sensor noise of up
// to `noise` either way.
RawRows photo_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int noise = 6);

struct PngOptions {
  int color_type = 6;  // PNG's colour types: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  std::vector<std::uint8_t> palette{};       // RGB triples, for colour type 3
  std::vector<std::uint8_t> transparency{};  // the tRNS chunk's data, when given
  bool interlaced = false;
};
std::string png_file(const RawRows& rows, const PngOptions& options = {});
// The chunk inserted right after IHDR, with its CRC.
std::string insert_png_chunk(std::string_view png, std::string_view type, std::string_view data);

struct JpegOptions {
  int components = 3;  // 1 grey, 3 RGB (stored as YCbCr), 4 CMYK (Adobe, inverted)
  int quality = 90;
  bool progressive = false;
  // A progression that refines every coefficient of every component in steps of one bit,
  // about two thousand scans, all valid.
  bool every_coefficient_scans = false;
  bool full_chroma = false;  // every component at full resolution (else 4:2:0)
  bool ycck = false;         // with 4 components: stored as YCCK rather than CMYK
};
std::string jpeg_file(const RawRows& rows, const JpegOptions& options = {});
// An APP1 "Exif\0\0" segment holding `tiff`, inserted right after SOI.
std::string insert_jpeg_exif(std::string_view jpeg, std::string_view tiff);

// A lossless or lossy WebP of 8-bit RGBA rows; with `alpha` false the alpha is dropped.
std::string webp_file(const RawRows& rgba, bool lossless, bool alpha = true);

// A TIFF block whose first directory holds one entry, the orientation (type SHORT).
std::string exif_with_orientation(int orientation, bool big_endian = false);

// What a data URL carries.
struct DataUrl {
  std::string mime_type;
  std::string bytes;
};
DataUrl split_data_url(std::string_view url);
// A PNG or JPEG decoded by the libraries directly, as 8-bit RGBA or RGB.
PixelImage read_png(std::string_view bytes);
PixelImage read_jpeg(std::string_view bytes);
// The image of a data URL made by normalize_image.
PixelImage read_data_url(std::string_view url);

// The sample of channel c at (x, y).
inline std::uint8_t sample(const PixelImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  return image.samples[(std::size_t{y} * image.width + x) * image.channels + c];
}

}  // namespace quarvel::test
