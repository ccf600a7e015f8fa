#pragma once
// Turning a text from the page into a file name that a save dialog can propose.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel {

enum class ControlChars { keep, replace };

// The first max_chars characters of valid UTF-8 `name`, with each of / \ : * ? " < > |
// replaced by "-" (and, with ControlChars::replace, each C0 control, DEL and C1 control).
// Everything else stays as it is: spaces, dots, other scripts; nothing is trimmed.
std::string clean_file_name(std::string_view name, std::size_t max_chars, ControlChars controls);

}  // namespace quarvel
