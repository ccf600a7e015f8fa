#pragma once
// Still WebP images through libwebp, opened only after check_webp_container has walked the
// file, so the decoder never sees an animated, oversized or malformed container.
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/images/image_decoder.hpp"
#include "local_agent_files/images/webp_container.hpp"

namespace quarvel {

// A decoder over `bytes` (which must outlive it) whose container was checked as
// `container`; kImageUndecodable when libwebp cannot read the bitstream's header. Its
// pixels decode to RGBA; its own format is RGBA with alpha, else RGB.
Result<std::unique_ptr<ImageDecoder>> open_webp_decoder(std::string_view bytes, const WebpContainer& container);

}  // namespace quarvel
