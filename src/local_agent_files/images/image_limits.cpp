/*
 * Checks both sides and the pixel count against the shared limits, taking the product in 64 bits
 * so it cannot overflow.
 */
#include "local_agent_files/images/image_limits.hpp"

namespace quarvel {

Status check_image_size(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
      std::uint64_t{width} * height > kMaxImagePixels) {
    return fail(std::string(kImageSizeInvalid));
  }
  return {};
}

}  // namespace quarvel
