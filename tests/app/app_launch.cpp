/*
 * Starts the application under test with an environment built for one smoke test, logging to
 * log.txt and reporting to report.jsonl in a fresh temporary folder.
 */
#include "app/app_launch.hpp"

#include <fstream>
#include <iterator>

#include "support/test_env.hpp"

namespace quarvel::test {

Launch::Launch(const XvfbDisplay& display, const std::string& name, Environment extra)
    : folder_(make_temp_dir(name)), report_(folder_ / "report.jsonl") {
  // The session bus address names a socket in the new folder that this code never creates.
  Environment environment{
      {"DISPLAY", display.name()},
      {"GDK_BACKEND", "x11"},
      {"WAYLAND_DISPLAY", ""},
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-session-bus").string()},
      {"QUARVEL_TEST_REPORT", report_.file().string()},
  };
  // `extra` is applied after the defaults, so any entry in it replaces a default of the same name,
  // such as DISPLAY.
  for (auto& [key, value] : extra) environment[key] = value;
  process_ = std::make_unique<AppProcess>(quarvel_exe(), std::vector<std::string>{}, environment, folder_ / "log.txt");
}

std::string Launch::diagnostics() const {
  std::ifstream in(report_.file(), std::ios::binary);
  std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return "--- log ---\n" + process_->log() + "--- report ---\n" + report;
}

std::filesystem::path app_fixture(const std::string& name) { return source_dir() / "tests/fixtures/app" / name; }

}  // namespace quarvel::test
