#pragma once
// The recent conversation text that a forked sub-agent gets as background: the user's and
// the assistant's texts of the turn's latest model request, without tool traffic.
#include <cstddef>
#include <limits>
#include <vector>

#include "common/json.hpp"

namespace quarvel {

// A turn keeps this many of the newest texts as its parent excerpt.
inline constexpr std::size_t kParentExcerptMessages = 6;
inline constexpr std::size_t kParentExcerptChars = 2'000;

// From the last message towards the first, at most `limit` objects {"content", "role"}: one
// per object message whose "role" is "user" or "assistant" and whose text is not empty. The
// text is a string "content", or the "text" strings of the {"type":"text"} parts of an array
// "content" joined as they are; either cut to 2,000 characters.
std::vector<Json> parent_text_excerpt(const Json& messages,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quarvel
