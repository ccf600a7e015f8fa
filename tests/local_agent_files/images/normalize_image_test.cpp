// The image of an attachment as the model gets it: sizes, orientation, formats, the 1 MiB
// output, and refusals of broken and hostile files with their texts.
#include "local_agent_files/images/normalize_image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>

#include "local_agent_files/file_texts.hpp"
#include "local_agent_files/images/jpeg_codec.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

using test::error_of;
namespace texts = test::texts;

using Rgba = std::array<std::uint8_t, 4>;

// The image a data URL of `mime_type` carries; fails the test when the call failed.
PixelImage sent_image(const Result<std::string>& url, std::string_view mime_type) {
  // On failure an empty image comes back after the test is failed, so the caller's size asserts
  // fail instead of reading a missing value.
  if (!url) {
    ADD_FAILURE() << "normalize_image failed: " << url.error();
    return {};
  }
  const test::DataUrl data = test::split_data_url(*url);
  EXPECT_EQ(data.mime_type, mime_type);
  // Every sent image must fit in 1 MiB, 1,048,576 bytes, whatever its format.
  EXPECT_LE(data.bytes.size(), 1'048'576u);
  return test::read_data_url(*url);
}

Rgba pixel_at(const PixelImage& image, std::uint32_t x, std::uint32_t y) {
  Rgba out{0, 0, 0, 255};
  // Channels beyond image.channels keep 0 and alpha keeps 255, so an opaque three-channel image
  // compares with a full Rgba.
  for (std::uint32_t c = 0; c < image.channels; ++c) out[c] = test::sample(image, x, y, c);
  return out;
}

void expect_near(const Rgba& got, const Rgba& want, int tolerance, const std::string& where) {
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
  }
}

// RIFF stores sizes little-endian: 0x00000018 becomes the bytes 18 00 00 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}

// A RIFF chunk: code, size, data and the pad byte after odd data (unless left out).
std::string chunk(std::string_view code, std::string_view data, bool pad = true) {
  std::string out = std::string(code) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
  // The chunk's size field counts the data only, not the pad byte that keeps the next chunk at an
  // even offset.
  if (pad && data.size() % 2 == 1) out += '\0';
  return out;
}

// A WebP file of these chunks, its RIFF size `size_change` away from the right one.
std::string riff(std::string_view chunks, int size_change = 0) {
  // The RIFF size counts "WEBP" (4 bytes) plus the chunks, so a single chunk of 20 bytes gives 24;
  // a non-zero size_change makes the file lie about its length.
  return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4 + size_change)) + "WEBP" + std::string(chunks);
}

// A VP8X chunk for a canvas of width x height, with the given feature flags.
std::string vp8x(std::uint32_t width, std::uint32_t height, std::uint8_t flags = 0) {
  // The ten data bytes hold the flags at 0, three reserved bytes, then width minus 1 at 4 and
  // height minus 1 at 7, each 24 bits little-endian; vp8x(4, 3) stores 3 and 2.
  std::string data(10, '\0');
  data[0] = static_cast<char>(flags);
  for (int i = 0; i < 3; ++i) {
    data[4 + i] = static_cast<char>(((width - 1) >> (8 * i)) & 0xFF);
    data[7 + i] = static_cast<char>(((height - 1) >> (8 * i)) & 0xFF);
  }
  return chunk("VP8X", data);
}

// The bitstream chunk of a simple WebP file ("VP8 " or "VP8L" right after the header).
std::string bitstream_chunk(const std::string& webp) { return webp.substr(12); }

test::RawRows solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel) {
  return test::flat_rows(width, height, std::move(pixel));
}

// One file and what normalize_image must make of it: refused with a text, or accepted
// (and then, when `sent_width` is given, sent that wide).
struct Outcome {
  const char* name;
  std::string file;
  std::string extension;
  std::string_view refusal;  // empty: accepted
  // Zero skips the width check, so an accepted row only has to succeed.
  std::uint32_t sent_width = 0;
};

// A refused row must give exactly its text; an accepted row fails the test with the error it got.
void expect_outcomes(const std::vector<Outcome>& table) {
  for (const Outcome& row : table) {
    auto url = normalize_image(row.file, row.extension);
    if (!row.refusal.empty()) {
      EXPECT_EQ(error_of(url), row.refusal) << row.name;
    } else if (!url) {
      ADD_FAILURE() << row.name << ": " << url.error();
    } else if (row.sent_width != 0) {
      EXPECT_EQ(test::read_data_url(*url).width, row.sent_width) << row.name;
    }
  }
}

// 3,000 x 2,000 is reduced so its longer side is 2,048: 2,000 x 2,048 / 3,000 = 1,365.3, sent as
// 1,365.
TEST(NormalizeImage, LargePhotosAreReducedToFitTheBox) {
  const std::string jpeg = test::jpeg_file(test::photo_rows(3000, 2000, 3));
  const PixelImage sent = sent_image(normalize_image(jpeg, "jpg"), "image/jpeg");
  EXPECT_EQ(sent.width, 2048u);
  EXPECT_EQ(sent.height, 1365u);

  // A small PNG that fits 1 MiB stays a PNG of its size, its pixels unchanged.
  const test::RawRows rows = test::make_rows(1000, 800, 4, [](std::uint32_t x, std::uint32_t y) {
    // At the far corner x / 4 = 999 / 4 = 249 and y / 4 = 799 / 4 = 199, the values the corner
    // check expects.
    return Rgba{static_cast<std::uint8_t>(x / 4), static_cast<std::uint8_t>(y / 4), 90, 255};
  });
  // The extension is matched whatever its case.
  for (const char* extension : {"png", "PNG", "Png"}) {
    const PixelImage png = sent_image(normalize_image(test::png_file(rows), extension), "image/png");
    ASSERT_EQ(png.width, 1000u) << extension;
    ASSERT_EQ(png.height, 800u);
    EXPECT_EQ(pixel_at(png, 999, 799), (Rgba{249, 199, 90, 255}));
    EXPECT_EQ(pixel_at(png, 0, 0), (Rgba{0, 0, 90, 255}));
  }
}

TEST(NormalizeImage, APhotoTakenSidewaysArrivesUpright) {
  // Left half red, right half blue, taken with orientation 6: shown turned a quarter clockwise,
  // the left half is on top.
  const test::RawRows rows = test::make_rows(4000, 3000, 3, [](std::uint32_t x, std::uint32_t) {
    return x < 2000 ? Rgba{220, 20, 20, 255} : Rgba{20, 20, 220, 255};
  });
  const std::string jpeg = test::insert_jpeg_exif(test::jpeg_file(rows), test::exif_with_orientation(6));
  const PixelImage sent = sent_image(normalize_image(jpeg, "jpeg"), "image/jpeg");
  // 4,000 x 3,000 turned a quarter becomes 3,000 x 4,000, and reduced to a long side of 2,048 it
  // is 3,000 x 2,048 / 4,000 = 1,536 wide.
  ASSERT_EQ(sent.width, 1536u);
  ASSERT_EQ(sent.height, 2048u);
  // Samples at the middle column, 200 pixels from the top and from the bottom (2,048 - 200 =
  // 1,848), keep clear of the blurred seam between the halves.
  expect_near(pixel_at(sent, 768, 200), {220, 20, 20, 255}, 6, "top");
  expect_near(pixel_at(sent, 768, 1848), {20, 20, 220, 255}, 6, "bottom");
}

TEST(NormalizeImage, EveryOrientationIsTurnedAsExifSays) {
  // A B C
  // D E F
  const std::array<Rgba, 6> colors{Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 255}, Rgba{0, 0, 255, 255},
                                   Rgba{255, 255, 0, 255}, Rgba{0, 255, 255, 255}, Rgba{255, 0, 255, 255}};
  const auto [A, B, C, D, E, F] = colors;
  const test::RawRows rows =
      test::make_rows(3, 2, 4, [&](std::uint32_t x, std::uint32_t y) { return colors[y * 3 + x]; });
  struct Row {
    int orientation;
    std::uint32_t width;
    std::vector<Rgba> shown;  // row by row
  };
  // Orientations 5 to 8 swap the axes, so the 3 x 2 image arrives 2 wide and 3 high.
  const std::vector<Row> table{
      {1, 3, {A, B, C, D, E, F}}, {2, 3, {C, B, A, F, E, D}}, {3, 3, {F, E, D, C, B, A}},
      {4, 3, {D, E, F, A, B, C}}, {5, 2, {A, D, B, E, C, F}}, {6, 2, {D, A, E, B, F, C}},
      {7, 2, {F, C, E, B, D, A}}, {8, 2, {C, F, B, E, A, D}},
  };
  const std::string png = test::png_file(rows);
  // The bare lossless bitstream is placed under a VP8X chunk whose flags 0x18 mark alpha and EXIF,
  // followed by the EXIF chunk itself.
  const std::string lossless = bitstream_chunk(test::webp_file(rows, true));
  for (const Row& row : table) {
    // The orientation in a PNG's eXIf (both byte orders) and in a WebP's EXIF chunk.
    const std::vector<std::pair<std::string, std::string>> files{
        {test::insert_png_chunk(png, "eXIf", test::exif_with_orientation(row.orientation, false)), "png"},
        {test::insert_png_chunk(png, "eXIf", test::exif_with_orientation(row.orientation, true)), "png"},
        {riff(vp8x(3, 2, 0x18) + lossless + chunk("EXIF", test::exif_with_orientation(row.orientation))), "webp"},
    };
    for (const auto& [file, extension] : files) {
      // Six pixels fit 1 MiB easily, so every file, the WebP too, is sent as a PNG.
      const PixelImage sent = sent_image(normalize_image(file, extension), "image/png");
      ASSERT_EQ(sent.width, row.width) << "orientation " << row.orientation << " in " << extension;
      ASSERT_EQ(sent.width * sent.height, 6u);
      for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(pixel_at(sent, i % sent.width, i / sent.width), row.shown[i])
            << "orientation " << row.orientation << ", pixel " << i;
      }
    }
  }
}

TEST(NormalizeImage, OrientationThatCannotBeReadIsRefused) {
  const std::string jpeg = test::jpeg_file(solid(8, 8, {10, 200, 10}));
  std::string cut_directory = test::exif_with_orientation(6);
  // Dropping the last 8 bytes cuts the directory so its entry runs past the block's end.
  cut_directory.resize(cut_directory.size() - 8);
  std::string far_directory = test::exif_with_orientation(6);
  far_directory[4] = '\x40';  // the first directory at offset 64, past the end
  const auto invalid = texts::kImageOrientationInvalid;
  // An explicit orientation of 1 is accepted and the 8 x 8 image is sent unturned.
  expect_outcomes({
      {"orientation 9", test::insert_jpeg_exif(jpeg, test::exif_with_orientation(9)), "jpg", invalid},
      {"orientation 0", test::insert_jpeg_exif(jpeg, test::exif_with_orientation(0)), "jpg", invalid},
      {"directory cut", test::insert_jpeg_exif(jpeg, cut_directory), "jpg", invalid},
      {"directory past the end", test::insert_jpeg_exif(jpeg, far_directory), "jpg", invalid},
      {"not TIFF", test::insert_jpeg_exif(jpeg, std::string("XX\x2a\0\x08\0\0\0", 8)), "jpg", invalid},
      {"PNG eXIf cut",
       test::insert_png_chunk(test::png_file(solid(4, 4, {1, 2, 3, 255})), "eXIf", cut_directory), "png", invalid},
      {"no orientation entry", test::insert_jpeg_exif(jpeg, test::exif_with_orientation(1)), "jpg", {}, 8},
  });
}

TEST(NormalizeImage, APngTooLargeForOneMebibyteIsSentAsJpegOverWhite) {
  // A photograph with four blocks of one colour each at alpha 0, 1, 254 and 255.
  const std::array<Rgba, 4> blocks{Rgba{10, 20, 30, 0}, Rgba{0, 0, 0, 1}, Rgba{0, 100, 200, 254},
                                   Rgba{50, 60, 70, 255}};
  // Four channels of photo detail keep the PNG too large to send as it is, forcing the JPEG path.
  const test::RawRows photo = test::photo_rows(1000, 1000, 4);
  test::RawRows rows = photo;
  // The top 200 rows of the left 800 columns become four solid blocks, each 200 pixels wide, one
  // per alpha value.
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 800; ++x) {
      std::memcpy(rows.rows.data() + y * rows.row_bytes + x * 4, blocks[x / 200].data(), 4);
    }
  }
  const std::string png = test::png_file(rows);
  // The PNG must exceed 1 MiB, or it would be sent as a PNG and the blending over white would
  // never be tested.
  ASSERT_GT(png.size(), 1'048'576u);
  const PixelImage sent = sent_image(normalize_image(png, "png"), "image/jpeg");
  ASSERT_GT(sent.width, 0u);
  // Over white, each pixel is c x a / 255 + 255 x (255 - a) / 255: alpha 1 black gives 254, and
  // alpha 254 over {0, 100, 200} gives about {1, 101, 200}.
  const std::array<Rgba, 4> over_white{Rgba{255, 255, 255, 255}, Rgba{254, 254, 254, 255},
                                       Rgba{1, 101, 200, 255}, Rgba{50, 60, 70, 255}};
  const double scale = sent.width / 1000.0;  // in case the JPEG had to be reduced to fit
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Samples the centre of each block, x = 100, 300, 500, 700 at y = 100, scaled in case the
    // image was reduced.
    const auto x = static_cast<std::uint32_t>((i * 200 + 100) * scale);
    const auto y = static_cast<std::uint32_t>(100 * scale);
    expect_near(pixel_at(sent, x, y), over_white[i], 3, "alpha block " + std::to_string(i));
  }
}

// 12,000 x 1,333 is 15,996,000 pixels and passes at 2,048 wide; 4,001 x 4,000 is 16,004,000 and is
// refused. A 16-bit RGBA 4,000 x 4,000 needs 8 bytes a pixel, 128 MB, and is refused for memory,
// while the 8-bit one at 64 MB is sent.
TEST(NormalizeImage, SizeLimitsHoldBeforeDecoding) {
  const std::vector<std::uint8_t> grey{128};
  expect_outcomes({
      {"12,000 x 1,333 PNG", test::png_file(solid(12'000, 1'333, grey), {.color_type = 0}), "png", {}, 2048},
      {"4,001 x 4,000 PNG", test::png_file(solid(4'001, 4'000, grey), {.color_type = 0}), "png",
       texts::kImageSizeInvalid},
      {"12,001 wide PNG", test::png_file(solid(12'001, 1, grey), {.color_type = 0}), "png", texts::kImageUndecodable},
      {"12,001 wide JPEG", test::jpeg_file(solid(12'001, 1, grey), {.components = 1}), "jpg",
       texts::kImageUndecodable},
      {"12,001 wide WebP", test::webp_file(solid(12'001, 1, {1, 2, 3, 255}), true), "webp",
       texts::kImageSizeInvalid},
      {"16-bit RGBA 4,000 x 4,000", test::png_file(solid(4'000, 4'000, std::vector<std::uint8_t>(8, 0x80)),
                                                   {.color_type = 6, .bit_depth = 16}),
       "png", texts::kImageDecodeMemory},
      {"8-bit RGBA 4,000 x 4,000", test::png_file(solid(4'000, 4'000, {9, 8, 7, 255})), "png", {}, 2048},
  });
}

// The JPEG standard's example quantisation tables (ITU-T T.81, Annex K, tables K.1 and K.2),
// row by row.
constexpr std::array<int, 64> kAnnexKLuminance{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kAnnexKChrominance{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The position in a block, row by row, of each value of a DQT segment (zig-zag order, Figure A.6).
constexpr std::array<int, 64> kZigZag{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

TEST(NormalizeImage, TheJpegSentIsBaselineQuality87WithFullChroma) {
  const auto url = normalize_image(test::jpeg_file(test::photo_rows(64, 48, 3)), "jpg");
  ASSERT_TRUE(url.has_value()) << url.error();
  const std::string jpeg = test::split_data_url(*url).bytes;
  ASSERT_TRUE(jpeg.starts_with("\xFF\xD8\xFF\xE0")) << "an APP0 segment first";
  EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));

  // Tables are kept by their id, the low four bits of each table's first byte; 0 is expected for
  // luminance and 1 for chrominance.
  std::map<int, std::array<int, 64>> tables;
  std::string frame;
  // Walks the segments from just after the start marker and stops at the frame header, which comes
  // after the quantisation tables.
  for (std::size_t at = 2; at + 4 <= jpeg.size() && frame.empty();) {
    ASSERT_EQ(static_cast<unsigned char>(jpeg[at]), 0xFF);
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The segment length counts its own two bytes, so the body is length minus 2.
    const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    const std::string_view body = std::string_view(jpeg).substr(at + 4, length - 2);
    if (marker == 0xDB) {
      // One DQT segment may carry several tables, each one byte of precision and id followed by 64
      // eight-bit values, 65 bytes in all.
      for (std::size_t t = 0; t + 65 <= body.size(); t += 65) {
        ASSERT_EQ(static_cast<unsigned char>(body[t]) >> 4, 0) << "8-bit values";
        std::array<int, 64>& table = tables[body[t] & 0x0F];
        // Values arrive in zig-zag order and are stored back at their row-by-row position in the
        // block.
        for (int k = 0; k < 64; ++k) table[kZigZag[k]] = static_cast<unsigned char>(body[t + 1 + k]);
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // C0 to CF are frame headers except C4, C8 and CC, which are other markers; of the frames
      // only C0, baseline, is allowed.
      ASSERT_EQ(marker, 0xC0) << "a baseline frame";
      frame = std::string(body);
    }
    // Skips the two marker bytes and the segment's length to reach the next marker.
    at += 2 + length;
  }
  // Quality 87 scales a table by 200 - 2 x 87 = 26 percent, rounded and clamped to 1..255: the
  // luminance 16 becomes (16 x 26 + 50) / 100 = 4.
  const auto scaled = [](const std::array<int, 64>& table) {
    std::array<int, 64> out{};
    for (int i = 0; i < 64; ++i) out[i] = std::clamp((table[i] * 26 + 50) / 100, 1, 255);
    return out;
  };
  EXPECT_EQ(tables[0], scaled(kAnnexKLuminance));
  EXPECT_EQ(tables[1], scaled(kAnnexKChrominance));
  // The frame body is precision, height, width and component count, 6 bytes, then 3 bytes for each
  // of the three components.
  ASSERT_EQ(frame.size(), 6u + 3 * 3);
  EXPECT_EQ(frame[5], 3) << "three components";
  // The second byte of each component holds its sampling factors; 0x11 for all three means chroma
  // is never subsampled.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<unsigned char>(frame[6 + c * 3 + 1]), 0x11) << "component " << c;
}

TEST(NormalizeImage, TheJpegLoopStopsBelow171Pixels) {
  // A fixed seed makes the noise, and so each encoded size, the same on every run.
  std::mt19937 random(7);
  // Random noise barely compresses, so the encoded size follows the pixel count closely.
  const auto noise = [&random](std::uint32_t side) {
    PixelImage image{side, side, 3, std::vector<std::uint8_t>(std::size_t{side} * side * 3)};
    for (auto& sample : image.samples) sample = static_cast<std::uint8_t>(random());
    return image;
  };
  std::vector<std::uint8_t> roomy(1 << 20);
  const PixelImage at_171 = noise(171);
  // Room for the image reduced once to 128 pixels, not for it at 171.
  const auto reduced_size = encode_jpeg(reduce_to_fit(at_171, 128), roomy);
  ASSERT_TRUE(reduced_size.has_value());
  // The tight buffer holds exactly the 128-pixel encoding, which the 171-pixel image cannot fit.
  std::vector<std::uint8_t> tight(*reduced_size);
  ASSERT_FALSE(encode_jpeg(at_171, tight).has_value());

  // encode_jpeg_within reduces the image until it fits; from 171 pixels it lands on 128.
  auto written = encode_jpeg_within(at_171, tight);
  ASSERT_TRUE(written.has_value()) << written.error();
  const PixelImage sent = test::read_jpeg({reinterpret_cast<const char*>(tight.data()), *written});
  EXPECT_EQ(sent.width, 128u);
  EXPECT_EQ(sent.height, 128u);

  // At 170 pixels the loop stops instead of reducing again, so the same tight buffer gives
  // kImageDoesNotFit.
  const PixelImage at_170 = noise(170);
  ASSERT_FALSE(encode_jpeg(at_170, tight).has_value());
  EXPECT_EQ(error_of(encode_jpeg_within(at_170, tight)), texts::kImageDoesNotFit);
}

TEST(NormalizeImage, WebpContainersAreWalkedBeforeDecoding) {
  const std::string simple = test::webp_file(test::photo_rows(4, 3, 4), true);
  const std::string bitstream = bitstream_chunk(simple);
  // A lossless encoding yields a VP8L chunk right after the 12-byte header.
  ASSERT_EQ(bitstream.substr(0, 4), "VP8L");
  // Four bytes are too few for a VP8L header, so the chunk itself is refused as incomplete.
  const std::string short_lossless = chunk("VP8L", std::string("\x2f\x03\x80\x00", 4));
  // Rows walk the container rules: an exact RIFF size, a pad after odd data, one bitstream, at
  // most one canvas of 10 bytes matching the bitstream, and no animation flag 0x02.
  expect_outcomes({
      {"as encoded", simple, "webp", {}},
      {"with an odd chunk and its pad", riff(bitstream + chunk("ABCD", "xyz")), "webp", {}},
      {"canvas and bitstream", riff(vp8x(4, 3) + bitstream), "webp", {}},
      {"RIFF size one more", riff(bitstream, 1), "webp", texts::kWebpIncomplete},
      {"RIFF size one less", riff(bitstream, -1), "webp", texts::kWebpIncomplete},
      {"odd last chunk without its pad", riff(bitstream + chunk("ABCD", "xyz", false)), "webp", texts::kWebpIncomplete},
      {"two bitstreams", riff(bitstream + bitstream), "webp", texts::kWebpIncomplete},
      {"canvas unlike the bitstream", riff(vp8x(5, 3) + bitstream), "webp", texts::kWebpIncomplete},
      {"two canvases", riff(vp8x(4, 3) + vp8x(4, 3) + bitstream), "webp", texts::kWebpIncomplete},
      {"canvas chunk of 9 bytes", riff(chunk("VP8X", std::string(9, '\0')) + bitstream), "webp", texts::kWebpIncomplete},
      {"canvas without bitstream", riff(vp8x(4, 3)), "webp", texts::kWebpIncomplete},
      {"bitstream chunk too short", riff(short_lossless), "webp", texts::kWebpIncomplete},
      {"chunk longer than the file", riff(bitstream.substr(0, 4) + le32(1000) + bitstream.substr(8)), "webp",
       texts::kWebpIncomplete},
      {"a cut chunk header", riff(bitstream + "ABCD"), "webp", texts::kWebpIncomplete},
      {"animation", riff(vp8x(4, 3, 0x02) + chunk("ANIM", std::string(6, '\0')) + bitstream), "webp", texts::kWebpAnimated},
      {"animation frame", riff(vp8x(4, 3, 0x02) + chunk("ANMF", std::string(16, '\0'))), "webp", texts::kWebpAnimated},
      {"canvas of 30,000 x 30,000", riff(vp8x(30'000, 30'000) + bitstream), "webp", texts::kImageSizeInvalid},
  });
}

// The size check comes first, so a GIF over 8 MiB is refused as too large; then the extension,
// then whether the content matches it, as the empty file named .png shows.
TEST(NormalizeImage, FilesOfTheWrongKindAreRefusedFirst) {
  const std::string png = test::png_file(solid(2, 2, {1, 2, 3, 255}));
  std::string too_large = png;
  too_large.resize(8'388'609, '\0');
  expect_outcomes({
      {"gif extension", "GIF89a\x01\x00\x01\x00", "gif", texts::kImageExtensionUnsupported},
      {"no extension", png, "", texts::kImageExtensionUnsupported},
      {"PNG named .jpg", png, "jpg", texts::kImageContentMismatch},
      {"GIF named .png", "GIF89a\x01\x00\x01\x00", "png", texts::kImageContentMismatch},
      {"PNG named .webp", png, "webp", texts::kImageContentMismatch},
      {"empty", "", "png", texts::kImageContentMismatch},
      {"8 MiB and one byte", too_large, "png", texts::kImageFileTooLarge},
      {"gif extension, 8 MiB and one byte", too_large, "gif", texts::kImageFileTooLarge},
  });
}

TEST(NormalizeImage, EveryPixelFormatConverts) {
  const Rgba red_half{255, 0, 0, 128};
  // Read as big-endian, 0x1234 gives 18 in eight bits, 0x8000 gives 128 and 0xFFFF gives 255, with
  // a tolerance of 1 for rounding.
  const std::vector<std::uint8_t> rgb16{0x12, 0x34, 0x80, 0x00, 0xFF, 0xFF};  // 16-bit samples, big-endian
  // The VP8X flag 0x10 marks alpha, so the extended container keeps the half transparency.
  const std::string red_webp = riff(vp8x(16, 16, 0x10) + bitstream_chunk(test::webp_file(solid(16, 16, {255, 0, 0, 128}), true)));
  struct Row {
    const char* name;
    std::string file;
    std::string extension;
    Rgba pixel;
    int tolerance;
  };
  // The 2-bit grey 0x55 packs four samples of 01, each 85 (255 / 3); the palette's index 0 is red
  // with tRNS alpha 128; a tRNS grey of 9 makes samples of 9 fully transparent.
  const std::vector<Row> table{
      {"grey PNG", test::png_file(solid(16, 16, {77}), {.color_type = 0}), "png", {77, 77, 77, 255}, 0},
      {"grey PNG of 2 bits",
       test::png_file(solid(16, 16, {0x55}), {.color_type = 0, .bit_depth = 2}), "png", {85, 85, 85, 255}, 0},
      {"grey with alpha PNG", test::png_file(solid(16, 16, {100, 50}), {.color_type = 4}), "png",
       {100, 100, 100, 50}, 0},
      {"palette with tRNS PNG",
       test::png_file(solid(16, 16, {0}),
                      {.color_type = 3, .palette = {255, 0, 0, 0, 0, 255}, .transparency = {128, 255}}),
       "png", red_half, 0},
      {"grey with a transparent grey",
       test::png_file(solid(16, 16, {9}), {.color_type = 0, .transparency = {0, 9}}), "png", {9, 9, 9, 0}, 0},
      {"16-bit RGB PNG", test::png_file(solid(16, 16, rgb16), {.color_type = 2, .bit_depth = 16}), "png",
       {18, 128, 255, 255}, 1},
      {"interlaced RGBA PNG", test::png_file(solid(16, 16, {1, 2, 3, 4}), {.interlaced = true}), "png",
       {1, 2, 3, 4}, 0},
      {"grey JPEG", test::jpeg_file(solid(16, 16, {77}), {.components = 1}), "jpg", {77, 77, 77, 255}, 3},
      {"CMYK JPEG", test::jpeg_file(solid(16, 16, {255, 0, 0, 255}), {.components = 4}), "jpg",
       {255, 0, 0, 255}, 6},
      {"YCCK JPEG", test::jpeg_file(solid(16, 16, {255, 0, 0, 255}), {.components = 4, .ycck = true}), "jpg",
       {255, 0, 0, 255}, 6},
      {"progressive JPEG", test::jpeg_file(solid(16, 16, {30, 144, 255}), {.progressive = true}), "jpeg",
       {30, 144, 255, 255}, 6},
      {"lossless WebP", test::webp_file(solid(16, 16, {10, 20, 30, 40}), true), "webp", {10, 20, 30, 40}, 0},
      {"lossless WebP in an extended container", red_webp, "webp", red_half, 0},
      {"lossy WebP with alpha", test::webp_file(solid(16, 16, {200, 100, 50, 128}), false), "webp",
       {200, 100, 50, 128}, 8},
      {"lossy WebP", test::webp_file(solid(16, 16, {200, 100, 50, 255}), false, false), "webp",
       {200, 100, 50, 255}, 8},
  };
  // Every format must arrive 16 pixels wide, its centre pixel within the row's tolerance; lossy
  // formats get a wider one.
  for (const Row& row : table) {
    auto url = normalize_image(row.file, row.extension);
    ASSERT_TRUE(url.has_value()) << row.name << ": " << url.error();
    const PixelImage sent = test::read_data_url(*url);
    ASSERT_EQ(sent.width, 16u) << row.name;
    expect_near(pixel_at(sent, 8, 8), row.pixel, row.tolerance, row.name);
  }
}

// A zlib stream of `pieces` x 16 MiB of zero bytes at about 1:1000. One piece compressed
// after zeros already seen is the same bytes wherever it stands, so it is made once and
// repeated instead of compressing gigabytes.
std::string deflated_zeros(std::size_t pieces) {
  // Each piece is 16 MiB of zeros; 192 pieces make 3 GiB.
  constexpr std::size_t kPiece = 16 << 20;
  const std::vector<unsigned char> zeros(kPiece);
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
  std::vector<unsigned char> buffer(1 << 20);
  const auto compress = [&](std::size_t length, int flush) {
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    deflate(&stream, flush);
    EXPECT_EQ(stream.avail_in, 0u);
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  };
  // Z_SYNC_FLUSH ends each piece on a byte boundary, so the second piece's bytes can be appended
  // again and again.
  std::string out = compress(kPiece, Z_SYNC_FLUSH);  // header, the first zero, then matches
  const std::string repeated = compress(kPiece, Z_SYNC_FLUSH);
  for (std::size_t i = 1; i < pieces; ++i) out += repeated;
  // Z_FINISH ends the stream with the checksum of only the two pieces deflate saw, which is
  // overwritten below.
  out += compress(0, Z_FINISH);
  deflateEnd(&stream);
  // The checksum at the end covers what the repeats add.
  uLong adler = adler32(0, nullptr, 0);
  const uLong piece_adler = adler32(adler, zeros.data(), static_cast<uInt>(kPiece));
  // Combines the checksum of one piece once per piece, covering the repeats as well.
  for (std::size_t i = 0; i < pieces; ++i) adler = adler32_combine(adler, piece_adler, static_cast<z_off_t>(kPiece));
  // The adler32 checksum ends the stream as four big-endian bytes.
  for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>((adler >> (24 - 8 * i)) & 0xFF);
  return out;
}

// Patches the big-endian 32-bit value at `at` and, for PNG, the chunk's CRC that covers it.
std::string with_png_header_size(std::string png, std::uint32_t width, std::uint32_t height) {
  // IHDR's width sits at bytes 16 to 19 and its height at 20 to 23, after the 8-byte signature and
  // the chunk's length and type.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>((width >> (24 - 8 * i)) & 0xFF);
    png[20 + i] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
  }
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is stored at
  // 29 to 32.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return png;
}

std::string with_jpeg_frame_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Only a baseline frame is found; a progressive file would miss its C2 marker and fail the test
  // here.
  const std::size_t frame = jpeg.find("\xFF\xC0");
  EXPECT_NE(frame, std::string::npos);
  // After the two marker bytes come the length (2) and precision (1), so the height is at +5 and
  // the width at +7, both big-endian.
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height & 0xFF);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// A WebP file cut to `keep` bytes, its RIFF and bitstream sizes made to fit the cut.
std::string cut_webp(const std::string& webp, std::size_t keep) {
  std::string cut = webp.substr(0, keep);
  // The bitstream's data starts at byte 20: a 12-byte RIFF header, then the chunk's code and size.
  const std::size_t data = cut.size() - 20;
  cut.replace(4, 4, le32(static_cast<std::uint32_t>(cut.size() - 8)));
  cut.replace(16, 4, le32(static_cast<std::uint32_t>(data)));
  // Odd data gets its pad byte, and the RIFF size is written again to count it.
  if (data % 2 == 1) {
    cut += '\0';
    cut.replace(4, 4, le32(static_cast<std::uint32_t>(cut.size() - 8)));
  }
  return cut;
}

TEST(NormalizeImage, HostileFilesEndWithTheirText) {
  const test::RawRows photo = test::photo_rows(300, 200, 4);
  const std::string png = test::png_file(photo);
  const std::string jpeg = test::jpeg_file(test::photo_rows(300, 200, 3));
  const std::string progressive = test::jpeg_file(test::photo_rows(300, 200, 3), {.progressive = true});
  const std::string lossy = test::webp_file(photo, false, false);
  const std::string lossless = test::webp_file(photo, true);
  // "bomb" and its terminator are the profile name, then compression method 0, then the deflated
  // zeros.
  const std::string iccp = std::string("bomb\0", 5) + '\0' + deflated_zeros(192);  // 3 GiB
  // The compressed chunk stays under 8 MiB, so the file-size check cannot be what refuses it.
  ASSERT_LT(iccp.size(), 8u << 20);

  // Oversized PNG and JPEG headers end in the decoder as undecodable, while the WebP canvas is
  // refused by the container walk; cut data is corrupt, a header alone is undecodable, and the
  // iCCP row must be accepted.
  expect_outcomes({
      {"PNG header of 30,000 x 30,000", with_png_header_size(png, 30'000, 30'000), "png", texts::kImageUndecodable},
      {"JPEG header of 30,000 x 30,000", with_jpeg_frame_size(jpeg, 30'000, 30'000), "jpg", texts::kImageUndecodable},
      {"WebP canvas of 30,000 x 30,000", riff(vp8x(30'000, 30'000) + bitstream_chunk(lossless)), "webp",
       texts::kImageSizeInvalid},
      {"PNG cut in its image data", png.substr(0, png.size() / 2), "png", texts::kImageDataCorrupt},
      {"JPEG cut in its scan", jpeg.substr(0, jpeg.size() / 2), "jpg", texts::kImageDataCorrupt},
      {"progressive JPEG cut", progressive.substr(0, progressive.size() / 2), "jpg", texts::kImageDataCorrupt},
      {"lossy WebP cut", cut_webp(lossy, lossy.size() / 2), "webp", texts::kImageDataCorrupt},
      {"lossless WebP cut", cut_webp(lossless, lossless.size() / 2), "webp", texts::kImageDataCorrupt},
      {"PNG header only", png.substr(0, 33), "png", texts::kImageUndecodable},
      {"JPEG markers only", jpeg.substr(0, 20), "jpg", texts::kImageUndecodable},
      {"iCCP chunk inflating to 3 GiB", test::insert_png_chunk(png, "iCCP", iccp), "png", {}},
      {"thousands of progressive scans",
       test::jpeg_file(test::photo_rows(512, 512, 3), {.every_coefficient_scans = true}), "jpg",
       texts::kImageUndecodable},
      {"progressive JPEG needing 96 MB of coefficients",
       test::jpeg_file(solid(4'000, 4'000, {40, 50, 60}), {.quality = 50, .progressive = true, .full_chroma = true}),
       "jpg", texts::kImageUndecodable},
  });
}

}  // namespace
}  // namespace quarvel
