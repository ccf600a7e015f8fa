#pragma once
// Decoded images in memory and what is done to them before they are encoded again:
// reduction by area averaging, turning upright by an EXIF orientation, and compositing over
// white. Pure computation on the caller's thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {

// 8-bit samples, rows top to bottom without padding: RGB (3 channels) or RGBA (4) with
// straight (not premultiplied) alpha.
struct PixelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> samples;
};

// The size that fits a box of `box` x `box`: the longer side becomes `box`, the shorter is
// scaled by the same factor and rounded to the nearest whole number, at least 1.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PixelSize fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// The image reduced to fit_in_box by area averaging: each new pixel is the mean of the
// source area it covers, pixels cut by the area's edges counting with the covered fraction.
// With alpha, colours are averaged weighted by their alpha, so fully transparent pixels do
// not darken the edges of what they surround. Only ever shrinks; an image that already fits
// is returned unchanged.
PixelImage reduce_to_fit(PixelImage image, std::uint32_t box);

// The image as an EXIF orientation value says it must be shown: 2 mirrored, 3 turned 180
// degrees, 4 flipped, 5 transposed, 6 turned 90 degrees clockwise, 7 transversed, 8 turned
// 90 degrees anticlockwise; 1 (or anything else) unchanged.
PixelImage apply_orientation(PixelImage image, int orientation);

// An RGBA image laid over white as RGB: each channel c with alpha a becomes
// (c x a + 255 x (255 - a) + 127) / 255.
PixelImage composite_over_white(const PixelImage& image);

}  // namespace quarvel
