// What a dialog's answer names on this computer.
#include "platform/dialog_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvel {
namespace {

// Plain absolute paths pass through unchanged; file addresses are percent-decoded only when their
// host is empty or localhost, and decoded bytes need not form valid UTF-8, as "caf%E9" shows. A
// NUL, literal or decoded, another host, another scheme, a relative path or empty text gives no
// path.
TEST(DialogChoicePath, TakesPathsAndThisComputersFileAddressesOnly) {
  struct Case {
    std::string choice;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/home/me/课程", "/home/me/课程"},
      {"/home/me/讲义 .pdf", "/home/me/讲义 .pdf"},
      {"file:///home/me/a%20b", "/home/me/a b"},
      {"file:///home/me/%E8%AF%BE", "/home/me/课"},
      {"file://localhost/srv/x", "/srv/x"},
      {"file:///tmp/caf%E9", "/tmp/caf\xE9"},
      {"file://server/share/x", std::nullopt},
      {"sftp://host/home/me", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"relative/folder", std::nullopt},
      {"", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {std::string("/tmp/a\0b", 8), std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.choice);
    auto path = dialog_choice_path(row.choice);
    // Compares the path's string form so that a returned path and an expected nullopt meet as the
    // same optional type.
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, row.path);
  }
}

}  // namespace
}  // namespace quarvel
