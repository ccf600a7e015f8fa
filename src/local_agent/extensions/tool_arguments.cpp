/*
 * Reads one required string member of a tool's arguments, trimming white space before checking its
 * length.
 */
#include "local_agent/extensions/tool_arguments.hpp"

#include "common/text.hpp"

namespace quarvel {

Result<std::string> required_text_arg(const Json& arguments, std::string_view key, std::size_t max_bytes) {
  const auto member = arguments.find(key);
  if (member != arguments.end() && member->is_string()) {
    const std::string_view text = trim_white_space(member->get_ref<const std::string&>());
    // The length limit applies to the trimmed text: with max_bytes 4, "  abcd " passes as "abcd",
    // while "   " trims to empty and fails.
    if (!text.empty() && text.size() <= max_bytes) return std::string(text);
  }
  return fail("字段 " + std::string(key) + " 为空或过长");
}

}  // namespace quarvel
