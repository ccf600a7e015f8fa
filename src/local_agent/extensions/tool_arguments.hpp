#pragma once
// Reading the text members of an extension tool's JSON arguments.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// The member `key` of an arguments object, a string trimmed of white space at both ends, 1 to
// max_bytes long; else "字段 " + key + " 为空或过长" (also when the arguments are no object).
Result<std::string> required_text_arg(const Json& arguments, std::string_view key, std::size_t max_bytes);

}  // namespace quarvel
