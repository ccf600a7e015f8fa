#pragma once
// The one rule for document titles and workspace names.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::string_view kTitleRule = "标题需要 1 至 120 个字符";

// Trims Unicode White_Space at both ends (U+3000 included) and accepts 1 to 120 characters
// (Unicode scalar values), returning the trimmed copy. Otherwise, and for text that is
// not valid UTF-8, fails with kTitleRule.
Result<std::string> check_title(std::string_view text);

}  // namespace quarvel
