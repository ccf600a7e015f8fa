#pragma once
// An attached image made fit for the model: checked against fixed limits before any
// decoding, decoded, reduced to fit 2,048 x 2,048, turned upright by its EXIF orientation
// and encoded as PNG or JPEG within 1 MiB, as a data URL. The same call checks a picked
// image, so the picker refuses exactly what the model would. Pure blocking computation on
// the caller's thread (the pool for blocking work); calls may run side by side.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/images/pixels.hpp"

namespace quarvel {

inline constexpr std::string_view kImageFileTooLarge = "图片超过 8 MiB，请缩小后添加";
inline constexpr std::string_view kImageExtensionUnsupported = "请选择 JPEG、PNG 或 WebP 图片";
inline constexpr std::string_view kImageContentMismatch = "图片内容与文件类型不符";
inline constexpr std::string_view kImageDecodeMemory = "图片解码所需内存过大，请缩小图片";
inline constexpr std::string_view kImageOrientationInvalid = "图片方向信息无效";
inline constexpr std::string_view kImageDoesNotFit = "无法在大小限制内转换图片";

// "data:" + MIME type + ";base64," + the bytes in standard Base64 with padding.
std::string image_data_url(std::string_view mime_type, std::string_view bytes);

// The RGB image as a JPEG in `buffer`: when one does not fit, the image is reduced to fit a
// box of three quarters of its longer side and encoded again, until the longer side is
// below 171 pixels (three times it below 512). The bytes written, or kImageDoesNotFit.
Result<std::size_t> encode_jpeg_within(PixelImage rgb, std::span<std::uint8_t> buffer);

// The image file `bytes` of extension `extension` (jpg, jpeg, png or webp in any case) as a
// data URL of type image/png or image/jpeg, or the text of the first check that fails.
Result<std::string> normalize_image(std::string_view bytes, std::string_view extension);

}  // namespace quarvel
