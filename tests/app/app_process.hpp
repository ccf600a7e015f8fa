#pragma once
// The real quarvel executable as a user would start it, with its own environment on top
// of the test's private one and its output in a log file. Every wait is bounded; a
// process still running when the handle goes is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::test {

using Environment = std::map<std::string, std::string>;

class AppProcess {
 public:
  // An empty value removes the variable.
  AppProcess(const std::filesystem::path& program, const std::vector<std::string>& args, const Environment& extra,
             std::filesystem::path log_file);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool started() const { return pid_ > 0 || exit_code_.has_value(); }
  void send_signal(int signal) const;
  // The exit code (128 + the signal when killed by one), or nothing at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Standard output and error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path log_file_;
};

}  // namespace quarvel::test
