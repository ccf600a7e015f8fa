/*
 * Looks up reply header fields in arrival order with ASCII case folding, and checks whether a text
 * may be sent as a header value.
 */
#include "common/http_headers.hpp"

#include <algorithm>

namespace quarvel {

// Folds only A to Z; texts of different lengths compare false.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Rejects control bytes other than tab, and DEL; bytes from 0x80 upwards pass.
bool is_header_field_value(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (equal_ignoring_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : fields_) {
    if (equal_ignoring_ascii_case(field, name)) values.emplace_back(value);
  }
  return values;
}

}  // namespace quarvel
