#pragma once
// RFC 3339 date-times with an offset, as people and models write them: "2025-03-01T08:00:00+08:00".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

struct DateTimeWithOffset {
  std::int64_t unix_ms = 0;    // the instant, milliseconds since 1970-01-01 UTC (negative before)
  int offset_minutes = 0;      // as written: +08:00 is 480, "Z" is 0
};

// Reads "YYYY-MM-DD", then "T", "t" or one blank, then "hh:mm:ss" with an optional fraction
// ("." and one or more digits), then "Z", "z" or "+hh:mm"/"-hh:mm". Every field within its
// calendar range (February 29 only in leap years, hours 00-23, minutes 00-59, offsets up to
// 23:59). A second of 60 (a leap second) is the first second of the next minute; a fraction is
// cut to whole milliseconds. Nothing may surround the text. None when it does not parse.
std::optional<DateTimeWithOffset> parse_rfc3339(std::string_view text);

// Exactly "YYYY-MM-DD" (10 bytes) naming a day of the Gregorian calendar, year 0000 to 9999.
bool is_full_date(std::string_view text);

// The instant as the clock at that offset shows it: "2025-03-01 08:00:00 +08:00", with
// ".mmm" after the seconds when the milliseconds are not zero. For instants whose local year
// is 0000 to 9999.
std::string format_date_time(const DateTimeWithOffset& time);

}  // namespace quarvel
