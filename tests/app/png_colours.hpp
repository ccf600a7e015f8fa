#pragma once
// How many distinct colours a PNG file shows: a blank screenshot shows one.
#include <filesystem>
#include <optional>

namespace quarvel::test {

// Nothing when the file is not a readable PNG.
std::optional<std::size_t> count_png_colours(const std::filesystem::path& file);

}  // namespace quarvel::test
