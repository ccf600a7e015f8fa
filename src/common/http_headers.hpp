#pragma once
// Header fields of an HTTP reply, in arrival order. Names compare without regard to
// ASCII case; a repeated field (such as Set-Cookie) keeps every value.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void clear() { fields_.clear(); }

  // The first value of the field.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether a text may be sent as a header field's value: visible characters, bytes above
// ASCII, spaces and tabs; nothing that could end the line or the head.
bool is_header_field_value(std::string_view value);

}  // namespace quarvel
