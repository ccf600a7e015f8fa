#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel::asset_table {

// One Brotli stream at the highest quality. The stream encoder is used even for
// empty input, so every stream declares the same 22-bit window (the one-shot
// call writes a 16-bit header for empty input).
Result<std::string> compress_brotli(std::string_view bytes);

}  // namespace quarvel::asset_table
