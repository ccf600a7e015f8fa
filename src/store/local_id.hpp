#pragma once
// Chat and turn ids as the store accepts them: safe as folder names and comparable byte for byte.
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kLocalIdInvalid = "本机对话标识无效";

// Accepts the lower-case hyphenated form of any UUID (its version plays no part); refuses
// upper case, braces, the URN form and the 32-digit form with kLocalIdInvalid.
Status check_local_id(std::string_view text);

}  // namespace quarvel
