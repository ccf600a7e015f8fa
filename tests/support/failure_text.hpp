#pragma once
#include <expected>
#include <string>

namespace quarvel::test {

// The text of a call that must have failed. A success reads as a text that no check
// expects, so the comparison fails instead of reading an error that is not there.
template <class T>
std::string failure_text(const std::expected<T, std::string>& result) {
  return result ? std::string("(the call succeeded)") : result.error();
}

}  // namespace quarvel::test
