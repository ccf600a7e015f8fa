/*
 * Reads the optional size argument, defaulting to the first listed size and refusing any value
 * outside the three listed.
 */
#include "local_agent/image/image_size.hpp"

#include <algorithm>
#include <array>

namespace quarvel {
namespace {

constexpr std::array<std::string_view, 3> kSizes = {"1024x1024", "1536x1024", "1024x1536"};

}  // namespace

Result<std::string> parse_image_size(const Json& arguments) {
  if (!arguments.is_object()) return std::string(kSizes[0]);
  auto size = arguments.find("size");
  if (size == arguments.end()) return std::string(kSizes[0]);
  if (size->is_string()) {
    const std::string& text = size->get_ref<const std::string&>();
    // Only an exact string match passes; "1024X1024" or a number is refused.
    if (std::ranges::find(kSizes, text) != kSizes.end()) return text;
  }
  return fail(std::string(kBadImageSize));
}

}  // namespace quarvel
