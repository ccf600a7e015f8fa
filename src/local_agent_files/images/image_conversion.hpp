#pragma once
// The conversion of an image file into what the model is sent: the checks before any decoding,
// then decoding, reduction to fit 2,048 x 2,048, the EXIF orientation and an encoding within
// 1 MiB. The checks of the file alone are cheap and run where the file is; the decoding runs
// only in the image decoder child (image_decoder_child.hpp), since libpng, libjpeg and libwebp
// read hostile bytes. Pure blocking computation on the caller's thread; calls may run side by side.
#include <cstddef>
#include <cstdint>
#include <optional>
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

enum class ImageFormat { jpeg, png, webp };

// The format a name's extension declares (jpg, jpeg, png or webp in any case).
std::optional<ImageFormat> image_format_of_extension(std::string_view extension);
// "jpeg", "png" or "webp", and back.
std::string_view image_format_name(ImageFormat format);
std::optional<ImageFormat> image_format_named(std::string_view name);

// The checks that need no decoder, in this order: at most 8 MiB, an extension of the three
// formats, the format's signature at the start. The format, or the text of the first that fails.
Result<ImageFormat> check_image_file(std::string_view bytes, std::string_view extension);

struct ConvertedImage {
  std::string_view mime_type;  // "image/png" or "image/jpeg"
  std::string bytes;
};

// A file of `format` that passed check_image_file, converted: the WebP container walked, the
// size and the decoder's memory checked from the header, the orientation read, then the pixels
// decoded, reduced, turned upright and encoded as PNG within 1 MiB, else as JPEG over white.
// Or the text of the first step that fails.
Result<ConvertedImage> convert_image(std::string_view bytes, ImageFormat format);
// Whether `text` is one convert_image may end with.
bool is_conversion_refusal(std::string_view text);

// The RGB image as a JPEG in `buffer`: when one does not fit, the image is reduced to fit a
// box of three quarters of its longer side and encoded again, until the longer side is
// below 171 pixels (three times it below 512). The bytes written, or kImageDoesNotFit.
Result<std::size_t> encode_jpeg_within(PixelImage rgb, std::span<std::uint8_t> buffer);

}  // namespace quarvel
