/*
 * Reads a PNG into one 32-bit word per pixel through libpng's simplified API; the screenshot
 * checks then cut rectangles out of the pixels or count the distinct colours.
 */
#include "app/png_colours.hpp"

#include <png.h>

#include <cstring>
#include <set>

namespace quarvel::test {

std::optional<std::vector<std::uint32_t>> PngPixels::region(std::size_t x, std::size_t y, std::size_t w,
                                                            std::size_t h) const {
  // A rectangle ending exactly on the edge is accepted: x=90, w=6 fits a width of 96.
  if (x + w > width || y + h > height) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(w * h);
  for (std::size_t row = y; row < y + h; ++row) {
    // Pixels are stored row by row, so pixel (x, row) sits at row*width+x.
    const auto start = rgba.begin() + static_cast<std::ptrdiff_t>(row * width + x);
    out.insert(out.end(), start, start + static_cast<std::ptrdiff_t>(w));
  }
  return out;
}

std::optional<PngPixels> read_png(const std::filesystem::path& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return std::nullopt;
  // Set between begin and finish so libpng writes four bytes, one word, per pixel.
  image.format = PNG_FORMAT_RGBA;
  PngPixels pixels{image.width, image.height, std::vector<std::uint32_t>(std::size_t{image.width} * image.height)};
  if (png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

std::optional<std::size_t> count_png_colours(const std::filesystem::path& file) {
  auto pixels = read_png(file);
  if (!pixels) return std::nullopt;
  // All four bytes are compared as one word, so pixels differing only in alpha count as different
  // colours.
  return std::set<std::uint32_t>(pixels->rgba.begin(), pixels->rgba.end()).size();
}

}  // namespace quarvel::test
