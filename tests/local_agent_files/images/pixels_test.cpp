// Reduction by area averaging, the size that fits a box, and compositing over white.
#include "local_agent_files/images/pixels.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

PixelImage row_of(std::uint32_t channels, std::vector<std::uint8_t> samples) {
  const auto width = static_cast<std::uint32_t>(samples.size() / channels);
  return PixelImage{width, 1, channels, std::move(samples)};
}

TEST(FitInBox, TheLongerSideBecomesTheBoxAndTheOtherIsRounded) {
  struct Row {
    std::uint32_t width, height, box, fitted_width, fitted_height;
  };
  const std::vector<Row> table{
      {3000, 2000, 2048, 2048, 1365},  // 1,365.33
      {4000, 3000, 2048, 2048, 1536},
      {2000, 3000, 2048, 1365, 2048},
      {2048, 2048, 1536, 1536, 1536},
      {12000, 1, 2048, 2048, 1},  // never below 1
      {3, 1, 2, 2, 1},            // 0.67 rounds up
      {4, 1, 2, 2, 1},            // 0.5 rounds up
      {171, 100, 128, 128, 75},   // 74.85
  };
  for (const Row& row : table) {
    const PixelSize size = fit_in_box(row.width, row.height, row.box);
    EXPECT_EQ(size.width, row.fitted_width) << row.width << "x" << row.height;
    EXPECT_EQ(size.height, row.fitted_height) << row.width << "x" << row.height;
  }
}

TEST(ReduceToFit, EachPixelIsTheMeanOfTheAreaItCovers) {
  // Three grey pixels into two: the middle one is cut in half between them.
  const PixelImage three = reduce_to_fit(row_of(3, {0, 0, 0, 90, 90, 90, 180, 180, 180}), 2);
  ASSERT_EQ(three.width, 2u);
  EXPECT_EQ(three.samples, (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));

  // Two by two into one: a plain mean, rounded.
  const PixelImage square{2, 2, 3, {10, 0, 0, 20, 0, 0, 30, 0, 0, 41, 0, 0}};
  EXPECT_EQ(reduce_to_fit(square, 1).samples, (std::vector<std::uint8_t>{25, 0, 0}));

  // A flat picture stays exactly its colour at any scale.
  PixelImage flat{1000, 700, 3, {}};
  for (std::size_t i = 0; i < 1000u * 700u; ++i) flat.samples.insert(flat.samples.end(), {200, 17, 255});
  const PixelImage reduced = reduce_to_fit(flat, 333);
  ASSERT_EQ(reduced.width, 333u);
  ASSERT_EQ(reduced.height, 233u);
  for (std::size_t i = 0; i < reduced.samples.size(); i += 3) {
    ASSERT_EQ(reduced.samples[i], 200);
    ASSERT_EQ(reduced.samples[i + 1], 17);
    ASSERT_EQ(reduced.samples[i + 2], 255);
  }
}

TEST(ReduceToFit, TransparentPixelsDoNotDarkenWhatTheyTouch) {
  // Opaque red beside transparent black: red at half alpha, not dark red.
  const PixelImage mixed = reduce_to_fit(row_of(4, {255, 0, 0, 255, 0, 0, 0, 0}), 1);
  EXPECT_EQ(mixed.samples, (std::vector<std::uint8_t>{255, 0, 0, 128}));
  const PixelImage clear = reduce_to_fit(row_of(4, {255, 0, 0, 0, 0, 0, 255, 0}), 1);
  EXPECT_EQ(clear.samples[3], 0);
}

TEST(ReduceToFit, AnImageThatFitsIsLeftAsItIs) {
  const PixelImage small = row_of(3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(reduce_to_fit(small, 2).samples, small.samples);
}

TEST(CompositeOverWhite, EachChannelIsBlendedWithRounding) {
  const PixelImage rgba = row_of(4, {10, 20, 30, 0, 0, 0, 0, 1, 0, 100, 200, 254, 50, 60, 70, 255, 255, 255, 255, 128});
  const PixelImage rgb = composite_over_white(rgba);
  EXPECT_EQ(rgb.channels, 3u);
  EXPECT_EQ(rgb.samples,
            (std::vector<std::uint8_t>{255, 255, 255, 254, 254, 254, 1, 101, 200, 50, 60, 70, 255, 255, 255}));
}

}  // namespace
}  // namespace quarvel
