/*
 * Checks relative paths part by part. split_relative_path cuts the path on "/" and counts the
 * parts as it goes, then runs valid_path_part on each one. valid_path_part refuses device names,
 * bad lengths, a trailing dot or space, reserved characters, invalid UTF-8 and control characters.
 */
#include "local_agent_folder/relative_path.hpp"

#include <array>

#include "common/text.hpp"

namespace quarvel {
namespace {

// The text before the first ".", ASCII letters upper-cased.
std::string device_stem(std::string_view part) {
  // Without a "." find gives npos and the whole part is the stem: "con.txt" and "Con" both give
  // "CON".
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return stem;
}

bool is_device_digit(std::string_view rest) {
  // The rest must be one ASCII digit 1-9 or the two-byte UTF-8 form of a superscript 1-3, so
  // "COM0" and "COM10" are not device names.
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool is_device_name(std::string_view part) {
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  const std::string stem = device_stem(part);
  for (std::string_view name : kNames) {
    if (stem == name) return true;
  }
  const std::string_view text = stem;
  // A bare "COM" leaves an empty rest and is not a device name.
  return (text.starts_with("COM") || text.starts_with("LPT")) && is_device_digit(text.substr(3));
}

bool has_forbidden_char(std::string_view part) {
  return part.find_first_of("\\/:<>\"|?*") != std::string_view::npos;
}

}  // namespace

bool valid_path_part(std::string_view part) {
  // An empty part passes the device check with an empty stem and is then refused by the length
  // check.
  if (is_device_name(part)) return false;
  if (part.empty() || part.size() > kMaxPathPartBytes) return false;
  if (part.back() == '.' || part.back() == ' ') return false;
  if (has_forbidden_char(part)) return false;
  return is_valid_utf8(part) && !has_control_chars(part);
}

Result<std::vector<std::string>> split_relative_path(std::string_view path) {
  if (path.size() > kMaxRelativePathBytes) return fail(std::string(kRelativePathInvalid));
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // Empty pieces are kept: "a//b" gives "a", "", "b", and the empty part fails validation below.
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // The count is checked as each part is added, so a path of many slashes stops at the 65th part
    // without splitting the rest.
    if (parts.size() > kMaxRelativePathParts) return fail(std::string(kRelativePathInvalid));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const std::string& part : parts) {
    if (!valid_path_part(part)) return fail(std::string(kRelativePathInvalid));
  }
  return parts;
}

}  // namespace quarvel
