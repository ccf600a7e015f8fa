#pragma once
// The pixels of a PNG file, and how many distinct colours it shows: a blank
// screenshot shows one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quarvel::test {

struct PngPixels {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint32_t> rgba;  // row by row

  // The pixels of a rectangle, row by row; nothing when it is not inside the image.
  std::optional<std::vector<std::uint32_t>> region(std::size_t x, std::size_t y, std::size_t w, std::size_t h) const;
};

// Nothing when the file is not a readable PNG.
std::optional<PngPixels> read_png(const std::filesystem::path& file);
std::optional<std::size_t> count_png_colours(const std::filesystem::path& file);

}  // namespace quarvel::test
