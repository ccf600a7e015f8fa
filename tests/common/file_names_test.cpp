#include "common/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

TEST(CleanFileName, ReplacesTheNineReservedCharactersAndOptionallyControls) {
  const struct {
    std::string name;
    std::size_t max_chars;
    ControlChars controls;
    std::string cleaned;
  } cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j.txt", 100, ControlChars::keep, "a-b-c-d-e-f-g-h-i-j.txt"},
      {"tab\there\x7f\xc2\x9f.md", 100, ControlChars::replace, "tab-here--.md"},
      {"tab\there\x7f\xc2\x9f.md", 100, ControlChars::keep, "tab\there\x7f\xc2\x9f.md"},
      {"  spaced . name  ", 100, ControlChars::replace, "  spaced . name  "},
      {"\xc2\xa0\xe7\xac\x94\xe8\xae\xb0", 100, ControlChars::replace, "\xc2\xa0\xe7\xac\x94\xe8\xae\xb0"},
      {"\xe7\xac\x94\xe8\xae\xb0\xe7\xac\x94", 2, ControlChars::keep, "\xe7\xac\x94\xe8\xae\xb0"},
      {"|||", 100, ControlChars::keep, "---"},
      {"", 100, ControlChars::keep, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_file_name(c.name, c.max_chars, c.controls), c.cleaned) << c.name;
  }
}

}  // namespace
}  // namespace quarvel
