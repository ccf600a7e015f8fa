/*
 * Copies a name one decoded character at a time, swapping reserved characters (and, on request,
 * controls) for "-".
 */
#include "common/file_names.hpp"

#include "common/text.hpp"

namespace quarvel {
namespace {

bool is_reserved(char32_t c) {
  switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string clean_file_name(std::string_view name, std::size_t max_chars, ControlChars controls) {
  std::string cleaned;
  std::size_t pos = 0;
  // Counts characters, not bytes: with max_chars 2, "é/x" gives "é-", which is three bytes.
  for (std::size_t count = 0; count < max_chars && pos < name.size(); ++count) {
    const std::size_t start = pos;
    const char32_t c = next_char(name, pos);
    if (is_reserved(c) || (controls == ControlChars::replace && is_control_char(c))) {
      cleaned += '-';
    } else {
      // Copies the character's original bytes rather than re-encoding c.
      cleaned.append(name.substr(start, pos - start));
    }
  }
  return cleaned;
}

}  // namespace quarvel
