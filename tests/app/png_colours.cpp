#include "app/png_colours.hpp"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace quarvel::test {

std::optional<std::size_t> count_png_colours(const std::filesystem::path& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image.width) * image.height);
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::set<std::uint32_t> colours(pixels.begin(), pixels.end());
  return colours.size();
}

}  // namespace quarvel::test
