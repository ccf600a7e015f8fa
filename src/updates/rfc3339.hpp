#pragma once
#include <string_view>

namespace quarvel {

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with real
// calendar days; "T" and "Z" in either case, seconds up to 60 for a leap second.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace quarvel
