/*
 * Reduces images by area averaging in two separable passes. Each source row is first reduced
 * across with a table of column shares, then added into the output row it falls in, or split
 * between two, by its vertical share. With alpha, colours are multiplied by alpha while summing
 * and divided back on writing. The file also turns images by EXIF orientations 2 to 8 and
 * composites RGBA over white.
 */
#include "local_agent_files/images/pixels.hpp"

#include <algorithm>
#include <utility>

namespace quarvel {
namespace {

// Where one source pixel (or row) of a reduction lands. In units where a source pixel is
// `out` long and a target pixel `in` long, source pixel j covers [j*out, (j+1)*out) and
// target pixel t covers [t*in, (t+1)*in); a source pixel is never longer than a target
// pixel, so it falls into one target pixel or is cut in two by a boundary.
struct Share {
  std::uint32_t target = 0;
  float first = 0;   // share of the source pixel in `target`, over the target's length
  float second = 0;  // share in `target + 1`
};

std::vector<Share> shares(std::uint32_t in, std::uint32_t out) {
  std::vector<Share> table(in);
  const auto length = static_cast<float>(in);
  for (std::uint32_t j = 0; j < in; ++j) {
    const std::uint64_t start = std::uint64_t{j} * out;
    const std::uint64_t end = start + out;
    const auto target = static_cast<std::uint32_t>(start / in);
    const std::uint64_t boundary = (std::uint64_t{target} + 1) * in;
    if (end <= boundary) {
      // The source pixel ends at or before the boundary, so all of it goes to one target.
      table[j] = Share{target, static_cast<float>(out) / length, 0};
    } else {
      table[j] = Share{target, static_cast<float>(boundary - start) / length, static_cast<float>(end - boundary) / length};
    }
  }
  return table;
}

std::uint8_t to_sample(float value) {
  // Adding 0.5 rounds to the nearest; the clamp absorbs float sums that drift just past 0 or 255.
  return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

// One source row averaged across: colours multiplied by alpha when there is alpha.
void reduce_row(const std::uint8_t* row, std::uint32_t width, std::uint32_t channels, const std::vector<Share>& columns,
                std::vector<float>& out) {
  std::ranges::fill(out, 0.0f);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* pixel = row + std::size_t{x} * channels;
    float values[4];
    // Premultiplying keeps the colour of transparent pixels from bleeding into their neighbours.
    if (channels == 4) {
      const float alpha = pixel[3];
      values[0] = pixel[0] * alpha;
      values[1] = pixel[1] * alpha;
      values[2] = pixel[2] * alpha;
      values[3] = alpha;
    } else {
      for (std::uint32_t c = 0; c < channels; ++c) values[c] = pixel[c];
    }
    const Share& share = columns[x];
    float* first = out.data() + std::size_t{share.target} * channels;
    for (std::uint32_t c = 0; c < channels; ++c) first[c] += values[c] * share.first;
    // A split only happens when end passes the boundary, and end ≤ in × out, so target + 1 is
    // always below the output width.
    if (share.second > 0) {
      float* second = first + channels;
      for (std::uint32_t c = 0; c < channels; ++c) second[c] += values[c] * share.second;
    }
  }
}

void add_scaled(std::vector<float>& into, const std::vector<float>& row, float weight) {
  for (std::size_t i = 0; i < into.size(); ++i) into[i] += row[i] * weight;
}

void write_row(const std::vector<float>& sums, std::uint32_t channels, std::uint8_t* out) {
  const std::size_t pixels = sums.size() / channels;
  for (std::size_t x = 0; x < pixels; ++x) {
    const float* sum = sums.data() + x * channels;
    std::uint8_t* pixel = out + x * channels;
    if (channels == 4) {
      const float alpha = sum[3];
      // Because the weights add up to 1, the summed alpha is the average alpha; where it is 0, the
      // colour is written as 0.
      for (int c = 0; c < 3; ++c) pixel[c] = alpha > 0 ? to_sample(sum[c] / alpha) : 0;
      pixel[3] = to_sample(alpha);
    } else {
      for (std::uint32_t c = 0; c < channels; ++c) pixel[c] = to_sample(sum[c]);
    }
  }
}

}  // namespace

// Equal sides count as wide. For 3000 × 1001 in a box of 2048: (2 × 1001 × 2048 + 3000) / 6000 =
// 683. For 12000 × 1, the sum gives 0, which is raised to 1.
PixelSize fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  const bool wide = width >= height;
  const std::uint64_t longer = wide ? width : height;
  const std::uint64_t shorter = wide ? height : width;
  // Rounded to the nearest, halves up, in whole numbers: shorter x box / longer.
  const auto scaled = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * shorter * box + longer) / (2 * longer)));
  return wide ? PixelSize{box, scaled} : PixelSize{scaled, box};
}

PixelImage reduce_to_fit(PixelImage image, std::uint32_t box) {
  // Never enlarges: an image that already fits is returned unchanged.
  if (std::max(image.width, image.height) <= box) return image;
  const PixelSize size = fit_in_box(image.width, image.height, box);
  const std::uint32_t channels = image.channels;
  const std::vector<Share> columns = shares(image.width, size.width);
  const std::size_t out_row = std::size_t{size.width} * channels;

  PixelImage out{size.width, size.height, channels, std::vector<std::uint8_t>(out_row * size.height)};
  std::vector<float> across(out_row);
  std::vector<float> current(out_row);
  std::vector<float> next(out_row);
  const auto in_height = static_cast<float>(image.height);
  // The output row now being filled; next collects the part of a source row that crosses into the
  // following output row.
  std::uint32_t target = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    reduce_row(image.samples.data() + std::size_t{y} * image.width * channels, image.width, channels, columns, across);
    const std::uint64_t start = std::uint64_t{y} * size.height;
    const std::uint64_t end = start + size.height;
    const std::uint64_t boundary = (std::uint64_t{target} + 1) * image.height;
    if (end <= boundary) {
      add_scaled(current, across, static_cast<float>(size.height) / in_height);
    } else {
      add_scaled(current, across, static_cast<float>(boundary - start) / in_height);
      add_scaled(next, across, static_cast<float>(end - boundary) / in_height);
    }
    // The row is complete once a source row reaches or passes its boundary. The last source row
    // ends exactly at in × out_height, so the last output row is always written.
    if (end >= boundary) {
      write_row(current, channels, out.samples.data() + std::size_t{target} * out_row);
      ++target;
      std::swap(current, next);
      std::ranges::fill(next, 0.0f);
    }
  }
  return out;
}

PixelImage apply_orientation(PixelImage image, int orientation) {
  // Values 0, 1 and anything above 8 leave the image as it is.
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::uint32_t channels = image.channels;
  // Orientations 5 to 8 swap the sides; the sample count stays the same.
  const bool turned = orientation >= 5;
  PixelImage out{turned ? h : w, turned ? w : h, channels, std::vector<std::uint8_t>(image.samples.size())};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // Output row y is source column y read from the bottom up, which turns the image 90°
        // clockwise for orientation 6.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      const std::uint8_t* from = image.samples.data() + (std::size_t{sy} * w + sx) * channels;
      std::copy_n(from, channels, out.samples.data() + (std::size_t{y} * out.width + x) * channels);
    }
  }
  return out;
}

PixelImage composite_over_white(const PixelImage& image) {
  // Expects 4 channels, since it reads 4 bytes per pixel.
  PixelImage out{image.width, image.height, 3, std::vector<std::uint8_t>(std::size_t{image.width} * image.height * 3)};
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* from = image.samples.data() + i * 4;
    const unsigned alpha = from[3];
    for (int c = 0; c < 3; ++c) {
      // Rounds colour × alpha + 255 × (255 − alpha) over 255: alpha 0 gives 255 (white), alpha 255
      // gives the colour unchanged.
      out.samples[i * 3 + c] = static_cast<std::uint8_t>((from[c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
  return out;
}

}  // namespace quarvel
