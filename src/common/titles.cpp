/*
 * Checks validity before trimming because trimming and counting assume valid UTF-8; an all-space
 * title trims to nothing and fails.
 */
#include "common/titles.hpp"

#include "common/text.hpp"

namespace quarvel {

Result<std::string> check_title(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(std::string(kTitleRule));
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t chars = count_chars(trimmed);
  if (chars < 1 || chars > kMaxTitleChars) return fail(std::string(kTitleRule));
  return std::string(trimmed);
}

}  // namespace quarvel
