#pragma once
// Tests that need a real Secret Service run a disabled test of their own program again,
// inside a session bus of its own with a freshly unlocked gnome-keyring in a throw-away
// home, so no real keyring is ever touched and nothing can prompt for a password.
#include <chrono>
#include <optional>
#include <string>

#include "support/process_runner.hpp"

namespace quarvel::test {

// The first of dbus-run-session and gnome-keyring-daemon that is not installed.
std::optional<std::string> missing_keyring_tool();

// Runs this test program with --gtest_also_run_disabled_tests and `gtest_filter` in that
// session, ended after `limit` at the latest. The child's DISPLAY is cleared.
ProcessResult run_in_keyring_session(const std::string& gtest_filter, std::chrono::seconds limit);

}  // namespace quarvel::test
