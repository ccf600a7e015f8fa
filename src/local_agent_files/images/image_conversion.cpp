/*
 * Checks picked image files and converts an image into the form that is sent. Conversion opens a
 * decoder for the format and checks the image's dimensions and decode memory. It then reads the
 * EXIF orientation, decodes, reduces the image to kSentImageBox and turns it upright. Finally it
 * encodes into one buffer of kMaxEncodedImageBytes: PNG when the image has alpha and fits,
 * otherwise JPEG, shrinking until it fits.
 */
#include "local_agent_files/images/image_conversion.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "local_agent_files/images/exif_orientation.hpp"
#include "local_agent_files/images/image_decoder.hpp"
#include "local_agent_files/images/image_limits.hpp"
#include "local_agent_files/images/jpeg_codec.hpp"
#include "local_agent_files/images/png_codec.hpp"
#include "local_agent_files/images/webp_container.hpp"
#include "local_agent_files/images/webp_decoder.hpp"

namespace quarvel {
namespace {

// The smallest longer side still reduced in the JPEG loop: three times it is at least 512.
constexpr std::uint32_t kSmallestReducedSide = 171;

bool has_signature(std::string_view bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg: return bytes.starts_with("\xFF\xD8\xFF");
    case ImageFormat::png: return bytes.starts_with("\x89PNG\r\n\x1A\n");
    // The size is checked first so that substr(8, 4) always has its four bytes.
    case ImageFormat::webp: return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  }
  return false;
}

// Any format other than JPEG or PNG is treated as WebP. Its container is checked first, and its
// error is returned unchanged.
Result<std::unique_ptr<ImageDecoder>> open_decoder(std::string_view bytes, ImageFormat format) {
  if (format == ImageFormat::jpeg) return open_jpeg_decoder(bytes);
  if (format == ImageFormat::png) return open_png_decoder(bytes);
  auto container = check_webp_container(bytes);
  if (!container) return fail(std::move(container.error()));
  return open_webp_decoder(bytes, *container);
}

ConvertedImage written(std::string_view mime_type, std::span<const std::uint8_t> buffer, std::size_t size) {
  return {mime_type, std::string(reinterpret_cast<const char*>(buffer.data()), size)};
}

}  // namespace

// Case folding covers ASCII only. "JPG" maps to jpeg here, and "JPEG" maps to it through
// image_format_named.
std::optional<ImageFormat> image_format_of_extension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "jpg") return ImageFormat::jpeg;
  return image_format_named(lower);
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg: return "jpeg";
    case ImageFormat::png: return "png";
    case ImageFormat::webp: return "webp";
  }
  return {};
}

std::optional<ImageFormat> image_format_named(std::string_view name) {
  for (ImageFormat format : {ImageFormat::jpeg, ImageFormat::png, ImageFormat::webp}) {
    if (name == image_format_name(format)) return format;
  }
  return std::nullopt;
}

// Size is checked first, then the extension picks the format, and the leading bytes must match
// that format. "photo.png" holding JPEG bytes is refused with kImageContentMismatch.
Result<ImageFormat> check_image_file(std::string_view bytes, std::string_view extension) {
  if (bytes.size() > kMaxImageFileBytes) return fail(std::string(kImageFileTooLarge));
  const auto format = image_format_of_extension(extension);
  if (!format) return fail(std::string(kImageExtensionUnsupported));
  if (!has_signature(bytes, *format)) return fail(std::string(kImageContentMismatch));
  return *format;
}

// The longer side shrinks to three quarters on each failed encode: 1000, 750, 562, and so on. A
// side of 171 is still reduced to 128, while a side below 171 gives kImageDoesNotFit.
Result<std::size_t> encode_jpeg_within(PixelImage rgb, std::span<std::uint8_t> buffer) {
  while (true) {
    if (auto size = encode_jpeg(rgb, buffer)) return *size;
    const std::uint32_t longer = std::max(rgb.width, rgb.height);
    if (longer < kSmallestReducedSide) return fail(std::string(kImageDoesNotFit));
    rgb = reduce_to_fit(std::move(rgb), longer * 3 / 4);
  }
}

Result<ConvertedImage> convert_image(std::string_view bytes, ImageFormat format) {
  // The WebP container is walked here, before the decoder is made.
  auto decoder = open_decoder(bytes, format);
  if (!decoder) return fail(std::move(decoder.error()));
  ImageDecoder& image = **decoder;
  if (auto fits = check_image_size(image.width(), image.height()); !fits) return fail(std::move(fits.error()));
  // The product is computed in 64 bits, so large dimensions cannot wrap past the memory check.
  if (std::uint64_t{image.width()} * image.height() * image.bytes_per_pixel() > kMaxDecodeBytes) {
    return fail(std::string(kImageDecodeMemory));
  }
  int orientation = 1;
  // Without EXIF the orientation is 1, but an EXIF block that cannot be read refuses the image.
  if (const auto exif = image.exif()) {
    const auto read = exif_orientation(*exif);
    if (!read) return fail(std::string(kImageOrientationInvalid));
    orientation = *read;
  }
  auto pixels = image.decode();
  if (!pixels) return fail(std::move(pixels.error()));
  decoder->reset();  // its working memory goes before the image is reduced and encoded

  // The image is reduced before it is rotated, so the orientation step works on the smaller pixel
  // set.
  PixelImage upright = apply_orientation(reduce_to_fit(std::move(*pixels), kSentImageBox), orientation);
  std::vector<std::uint8_t> buffer(kMaxEncodedImageBytes);
  // Four channels try PNG first to keep transparency. When PNG does not fit, the alpha is
  // flattened over white and JPEG is used.
  if (upright.channels == 4) {
    if (auto size = encode_png(upright, buffer)) return written("image/png", buffer, *size);
    upright = composite_over_white(upright);
  }
  auto size = encode_jpeg_within(std::move(upright), buffer);
  if (!size) return fail(std::move(size.error()));
  return written("image/jpeg", buffer, *size);
}

// True only for the conversion texts listed here. check_image_file's texts and any other text give
// false.
bool is_conversion_refusal(std::string_view text) {
  for (std::string_view refusal : {kWebpIncomplete, kWebpAnimated, kImageSizeInvalid, kImageDecodeMemory,
                                   kImageOrientationInvalid, kImageUndecodable, kImageDataCorrupt, kImageDoesNotFit}) {
    if (text == refusal) return true;
  }
  return false;
}

}  // namespace quarvel
