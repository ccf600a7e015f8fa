/*
 * Parses and formats RFC 3339 timestamps as milliseconds since the Unix epoch plus the written UTC
 * offset in minutes. Parsing reads the text strictly, with read_digits and read_char advancing one
 * shared position, checks each field's range, keeps up to three fractional digits, and turns the
 * local date and time into epoch milliseconds with days_from_civil before subtracting the offset.
 * Formatting adds the offset back, splits the result into days and time of day, and rebuilds the
 * date with civil_from_days.
 */
#include "common/rfc3339.hpp"

#include <cstdio>

namespace quarvel {
namespace {

constexpr std::int64_t kMsPerMinute = 60'000;
constexpr std::int64_t kMsPerDay = 86'400'000;

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table, so it is called only with a month already checked to be 1 to 12.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March so that the leap day falls at the year's end; January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01: year 1969, era 4, year of era 369, day of year 306, day of era 135080, and
  // 4·146097 + 135080 − 719468 = 0.
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  // Shifted months 0 to 9 are March to December; 10 and 11 are January and February, whose year is
  // one later.
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Reads exactly `digits` ASCII digits at `pos`, moving past them.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t digits) {
  if (text.size() - pos < digits) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

bool read_char(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

struct FullDate {
  int year;
  int month;
  int day;
};

// "YYYY-MM-DD" at `pos`, moving past it.
std::optional<FullDate> read_full_date(std::string_view text, std::size_t& pos) {
  const auto year = read_digits(text, pos, 4);
  if (!year || !read_char(text, pos, '-')) return std::nullopt;
  const auto month = read_digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !read_char(text, pos, '-')) return std::nullopt;
  const auto day = read_digits(text, pos, 2);
  // The day is checked against the month's length, so 2023-02-29 fails and 2024-02-29 passes.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return FullDate{*year, *month, *day};
}

}  // namespace

bool is_full_date(std::string_view text) {
  std::size_t pos = 0;
  return read_full_date(text, pos) && pos == text.size();
}

std::optional<DateTimeWithOffset> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto date = read_full_date(text, pos);
  if (!date) return std::nullopt;
  // Date and time may be separated by T, t or a space.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto hour = read_digits(text, pos, 2);
  if (!hour || *hour > 23 || !read_char(text, pos, ':')) return std::nullopt;
  const auto minute = read_digits(text, pos, 2);
  if (!minute || *minute > 59 || !read_char(text, pos, ':')) return std::nullopt;
  const auto second = read_digits(text, pos, 2);
  // Second 60 is accepted; it then lands on the same instant as the next minute's second 0.
  if (!second || *second > 60) return std::nullopt;

  int millis = 0;
  if (read_char(text, pos, '.')) {
    std::size_t digits = 0;
    // Digits past the third are read but dropped, not rounded; fewer are padded, so .5 gives 500
    // and .1239 gives 123.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }

  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offset_hours = read_digits(text, pos, 2);
    if (!offset_hours || *offset_hours > 23 || !read_char(text, pos, ':')) return std::nullopt;
    const auto offset_minutes = read_digits(text, pos, 2);
    if (!offset_minutes || *offset_minutes > 59) return std::nullopt;
    // An offset of -05:30 gives -330 minutes.
    offset = sign * (*offset_hours * 60 + *offset_minutes);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t local_ms =
      days_from_civil(date->year, static_cast<unsigned>(date->month), static_cast<unsigned>(date->day)) * kMsPerDay +
      ((static_cast<std::int64_t>(*hour) * 60 + *minute) * 60 + *second) * 1000 + millis;
  // Local time minus offset is UTC: 12:00+08:00 becomes 04:00 UTC, and the offset 480 is kept for
  // formatting.
  return DateTimeWithOffset{local_ms - offset * kMsPerMinute, offset};
}

std::string format_date_time(const DateTimeWithOffset& time) {
  const std::int64_t local_ms = time.unix_ms + time.offset_minutes * kMsPerMinute;
  std::int64_t days = local_ms / kMsPerDay;
  std::int64_t in_day = local_ms % kMsPerDay;
  // Division truncates toward zero, so an instant before 1970 moves to the day before with a
  // positive time of day: -1 ms gives day -1 and 86399999.
  if (in_day < 0) {
    in_day += kMsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto seconds = in_day / 1000;
  const auto millis = in_day % 1000;
  const int offset = time.offset_minutes < 0 ? -time.offset_minutes : time.offset_minutes;

  char text[64];
  int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                             static_cast<long long>(date.year), date.month, date.day,
                             static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                             static_cast<long long>(seconds % 60));
  // Milliseconds are written only when non-zero, always as three digits.
  if (millis != 0) length += std::snprintf(text + length, sizeof text - length, ".%03lld", static_cast<long long>(millis));
  // The sign and the absolute hours and minutes are written separately; a zero offset prints
  // +00:00, never Z.
  std::snprintf(text + length, sizeof text - length, " %c%02d:%02d", time.offset_minutes < 0 ? '-' : '+', offset / 60,
                offset % 60);
  return text;
}

}  // namespace quarvel
