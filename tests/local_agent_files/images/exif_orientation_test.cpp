// The orientation entry of an EXIF block, in both byte orders, and blocks it cannot read.
#include "local_agent_files/images/exif_orientation.hpp"

#include <gtest/gtest.h>

#include "local_agent_files/images/test_images.hpp"

namespace quarvel {
namespace {

// Every value 1 to 8 is read from little-endian and big-endian blocks, and also behind the
// six-byte "Exif" prefix a JPEG APP1 segment carries, so the prefix is skipped when present.
TEST(ExifOrientation, ReadsTheEntryOfTheFirstDirectory) {
  for (int value = 1; value <= 8; ++value) {
    EXPECT_EQ(exif_orientation(test::exif_with_orientation(value, false)), value);
    EXPECT_EQ(exif_orientation(test::exif_with_orientation(value, true)), value);
    EXPECT_EQ(exif_orientation(std::string("Exif\0\0", 6) + test::exif_with_orientation(value)), value);
  }
}

TEST(ExifOrientation, ABlockWithoutTheEntryIsUpright) {
  // Byte 10 is the low byte of the first entry's tag; with no orientation entry the block reads as
  // 1, upright, not as nothing.
  std::string other_tag = test::exif_with_orientation(6);
  other_tag[10] = '\x10';  // tag 0x0110, the camera model
  EXPECT_EQ(exif_orientation(other_tag), 1);
  std::string no_entries = test::exif_with_orientation(6);
  // Byte 8 is the low byte of the entry count, so zeroing it leaves a directory of no entries,
  // which also reads as upright.
  no_entries[8] = '\0';
  EXPECT_EQ(exif_orientation(no_entries), 1);
}

TEST(ExifOrientation, WhatCannotBeReadGivesNothing) {
  const std::string good = test::exif_with_orientation(6);
  std::string long_type = good;
  long_type[12] = '\x05';  // RATIONAL
  std::string two_values = good;
  two_values[14] = '\x02';
  std::string far_directory = good;
  far_directory[4] = '\x7f';
  std::string many_entries = good;
  many_entries[9] = '\x10';  // 4,097 entries claimed
  std::string not_42 = good;
  not_42[2] = '\x2b';
  // Each row is unreadable rather than merely lacking the entry: too short, a directory offset
  // past the end, too many entries, a wrong magic number, a type other than SHORT, two values, a
  // value outside 1 to 8, or a byte-order mark that is neither "II" nor "MM".
  const std::vector<std::string> table{
      "", "II", good.substr(0, 20), far_directory, many_entries, not_42, long_type, two_values,
      test::exif_with_orientation(0), test::exif_with_orientation(9), test::exif_with_orientation(0xFFFF),
      "XY" + good.substr(2),
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_FALSE(exif_orientation(table[i]).has_value()) << "row " << i;
  }
}

}  // namespace
}  // namespace quarvel
