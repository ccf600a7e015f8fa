/*
 * Opens still WebP images with libwebp. open_webp_decoder reads the bitstream features once and
 * passes them, along with a copy of the container's EXIF data, to a WebpDecoder. The decoder
 * answers size and format questions from those features and decodes the full image to RGBA only
 * when decode is called.
 */
#include "local_agent_files/images/webp_decoder.hpp"

#include <webp/decode.h>

#include <vector>

namespace quarvel {
namespace {

class WebpDecoder final : public ImageDecoder {
 public:
  WebpDecoder(std::string_view bytes, const WebPBitstreamFeatures& features, std::optional<std::string> exif)
      : bytes_(bytes), features_(features), exif_(std::move(exif)) {}

  std::uint32_t width() const override { return static_cast<std::uint32_t>(features_.width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(features_.height); }
  // Describes the file's own format; decode always yields 4 channels.
  std::uint32_t bytes_per_pixel() const override { return features_.has_alpha ? 4 : 3; }
  std::optional<std::string> exif() const override { return exif_; }

  Result<PixelImage> decode() override {
    PixelImage image{width(), height(), 4, std::vector<std::uint8_t>(std::size_t{width()} * height() * 4)};
    WebPDecoderConfig config;
    if (WebPInitDecoderConfig(&config) == 0) return fail(std::string(kImageDataCorrupt));
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into image.samples, with rows width x 4 bytes apart, and the buffer
    // size it is given keeps it inside the vector.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.samples.data();
    config.output.u.RGBA.stride = static_cast<int>(image.width * 4);
    config.output.u.RGBA.size = image.samples.size();
    const VP8StatusCode status =
        WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size(), &config);
    // With external memory set, this frees only what libwebp allocated itself; the samples stay
    // owned by image.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return fail(std::string(kImageDataCorrupt));
    return image;
  }

 private:
  std::string_view bytes_;
  WebPBitstreamFeatures features_;
  std::optional<std::string> exif_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_webp_decoder(std::string_view bytes, const WebpContainer& container) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK ||
      features.has_animation != 0 || features.width <= 0 || features.height <= 0) {
    return fail(std::string(kImageUndecodable));
  }
  std::optional<std::string> exif;
  if (container.has_exif) exif = std::string(container.exif);
  return std::unique_ptr<ImageDecoder>(std::make_unique<WebpDecoder>(bytes, features, std::move(exif)));
}

}  // namespace quarvel
