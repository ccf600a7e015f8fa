#pragma once
// The JSON reader as it was before the vector-speed one: nlohmann's own parser driven
// through its event interface. Kept only as the reference the differential test (and the
// JSON benchmark) compare the product's reader with, value for value and error for error.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel::test {

Result<Json> reference_parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace quarvel::test
