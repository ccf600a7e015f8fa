#pragma once
// The fixed limits on an image that is shown to the model, and the size check they share.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxImageFileBytes = 8'388'608;
inline constexpr std::uint32_t kMaxImageSide = 12'000;
inline constexpr std::uint64_t kMaxImagePixels = 16'000'000;
// Decoder allocations, and the decoded image in the decoder's own pixel format.
inline constexpr std::uint64_t kMaxDecodeBytes = 67'108'864;
inline constexpr std::uint32_t kSentImageBox = 2'048;
inline constexpr std::size_t kMaxEncodedImageBytes = 1'048'576;
inline constexpr int kJpegQuality = 87;

inline constexpr std::string_view kImageSizeInvalid = "图片尺寸过大或无效，请缩小到 1600 万像素以内";

// 1 to 12,000 pixels each way and at most 16,000,000 pixels, else kImageSizeInvalid.
Status check_image_size(std::uint32_t width, std::uint32_t height);

}  // namespace quarvel
