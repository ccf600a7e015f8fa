#pragma once
// The processes working in a folder: every process a command starts, however it detaches
// itself, keeps the folder it was started in unless it changes it.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quarvel::test {

inline std::vector<pid_t> processes_in_folder(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::error_code unreadable;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", unreadable);
    if (!unreadable && cwd == folder) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace quarvel::test
