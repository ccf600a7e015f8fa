/*
 * Finds the needed tools on PATH and runs the current test program again inside a private keyring
 * session. timeout bounds the whole run, env swaps in a throw-away HOME and XDG folders and clears
 * DISPLAY, dbus-run-session supplies a bus of its own, and a shell line unlocks a fresh keyring
 * before handing over to the program with the given filter.
 */
#include "support/keyring_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/test_env.hpp"

namespace quarvel::test {
namespace {

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With PATH unset only /usr/bin and /bin are searched, and the first executable candidate in
  // PATH order wins.
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto end = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missing_keyring_tool() {
  for (const char* needed : {"dbus-run-session", "gnome-keyring-daemon", "timeout", "env"}) {
    if (!find_program(needed)) return std::string(needed);
  }
  return std::nullopt;
}

ProcessResult run_in_keyring_session(const std::string& gtest_filter, std::chrono::seconds limit) {
  const auto home = make_temp_dir("keyring-home");
  std::filesystem::create_directories(home / "share");
  std::filesystem::create_directories(home / "run");
  // owner_all leaves the runtime folder readable, writable and searchable by its owner alone (mode
  // 0700).
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Within sh -c, $0 is this program's path and $1 the filter, the two arguments after the script;
  // exec makes the test program replace the shell once the keyring is unlocked.
  const std::string script =
      "echo throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=\"$1\"";
  // The runner's own limit is five seconds longer than timeout's, so timeout normally ends the
  // child first and the runner's limit only catches a stuck timeout.
  return run_process(*find_program("timeout"),
                     {std::to_string(limit.count()), find_program("env")->string(), "HOME=" + home.string(),
                      "XDG_DATA_HOME=" + (home / "share").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                      "DISPLAY=", "dbus-run-session", "--", "sh", "-c", script, self, gtest_filter},
                     "", ProcessOptions{limit + std::chrono::seconds(5), std::nullopt});
}

}  // namespace quarvel::test
