#pragma once
// The size generate_image asks for.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kBadImageSize = "图片尺寸无效";

// generate_image's "size": "1024x1024" when absent (or the arguments are no object), else
// one of "1024x1024", "1536x1024" and "1024x1536"; anything else, null too, is refused.
Result<std::string> parse_image_size(const Json& arguments);

}  // namespace quarvel
