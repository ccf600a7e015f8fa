#pragma once
// The description generate_image draws from.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxImagePromptChars = 4'000;
inline constexpr std::string_view kImagePromptRule = "请提供 4000 字以内的画面描述";

// The arguments' "prompt" without white space at either end: a string of 1 to 4,000
// characters once trimmed, else kImagePromptRule.
Result<std::string> check_image_prompt(const Json& arguments);

}  // namespace quarvel
