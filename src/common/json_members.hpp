#pragma once
// Members of a JSON value read without throwing: a value that is no object has none.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

// The member, or null when it is missing.
const Json* find_member(const Json& object, std::string_view key);

// The member, or a null value when it is missing.
const Json& member_or_null(const Json& object, std::string_view key);

// The member's text when it is a string, else null.
const std::string* text_member(const Json& object, std::string_view key);

}  // namespace quarvel
