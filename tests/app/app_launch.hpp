#pragma once
// Starting the real application for a smoke test: on a private X server, without a
// session bus (nothing is auto-started behind the test's back), reporting to a file.
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_process.hpp"
#include "app/app_report.hpp"
#include "app/xvfb_display.hpp"

namespace quarvel::test {

// WebKit start-up under a loaded Xvfb can take seconds; these only bound a hang.
inline constexpr std::chrono::seconds kStartLimit{60};
inline constexpr std::chrono::seconds kExitLimit{20};

class Launch {
 public:
  // `extra` comes on top of the test's private HOME, XDG folders and profile folder.
  Launch(const XvfbDisplay& display, const std::string& name, Environment extra = {});

  AppProcess& process() { return *process_; }
  const AppReport& report() const { return report_; }
  const std::filesystem::path& folder() const { return folder_; }
  // For failure messages: the log and the report so far.
  std::string diagnostics() const;

 private:
  std::filesystem::path folder_;
  AppReport report_;
  std::unique_ptr<AppProcess> process_;
};

// A fixture file below tests/fixtures/app.
std::filesystem::path app_fixture(const std::string& name);

}  // namespace quarvel::test
