/*
 * Checks RFC 3339 date-time text with a small cursor class that consumes fixed fields from the
 * front of the string. is_rfc3339_date_time reads each field in order and checks its range and
 * separator. It accepts the text only when nothing is left over.
 */
#include "updates/rfc3339.hpp"

#include <optional>

namespace quarvel {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` digits as a number, or -1.
  int digits(std::size_t count) {
    // On failure nothing is consumed; a short or non-digit run yields -1, which every caller using
    // the value treats as out of range.
    if (text_.size() < count) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    text_.remove_prefix(count);
    return value;
  }
  bool literal(char c) { return one_of(std::string_view(&c, 1)).has_value(); }
  std::optional<char> one_of(std::string_view choices) {
    if (text_.empty() || choices.find(text_.front()) == std::string_view::npos) return std::nullopt;
    const char c = text_.front();
    text_.remove_prefix(1);
    return c;
  }
  bool at_end() const { return text_.empty(); }
  bool next_is_digit() const { return !text_.empty() && text_.front() >= '0' && text_.front() <= '9'; }

 private:
  std::string_view text_;
};

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  Reader in(text);
  const int year = in.digits(4);
  if (year < 0 || !in.literal('-')) return false;
  const int month = in.digits(2);
  if (month < 1 || month > 12 || !in.literal('-')) return false;
  const int day = in.digits(2);
  // The day is checked against the real month length, so "2023-02-29" fails while "2024-02-29"
  // passes.
  if (day < 1 || day > days_in_month(year, month) || !in.one_of("Tt")) return false;
  const int hour = in.digits(2);
  if (hour < 0 || hour > 23 || !in.literal(':')) return false;
  const int minute = in.digits(2);
  if (minute < 0 || minute > 59 || !in.literal(':')) return false;
  const int second = in.digits(2);
  if (second < 0 || second > 60) return false;
  if (in.literal('.')) {
    // At least one digit must follow the dot; the loop then takes the rest one by one.
    if (!in.next_is_digit()) return false;
    while (in.next_is_digit()) in.digits(1);
  }
  auto zone = in.one_of("Zz+-");
  if (!zone) return false;
  if (*zone == '+' || *zone == '-') {
    const int offset_hours = in.digits(2);
    if (offset_hours < 0 || offset_hours > 23 || !in.literal(':')) return false;
    const int offset_minutes = in.digits(2);
    if (offset_minutes < 0 || offset_minutes > 59) return false;
  }
  // Anything after the zone, even a space, makes the text invalid.
  return in.at_end();
}

}  // namespace quarvel
