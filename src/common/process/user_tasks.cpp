/*
 * Counts a user's processes and threads from /proc: every numeric entry the user owns adds its
 * task folder's link count less two, or one when that count is unavailable.
 */
#include "common/process/user_tasks.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

namespace quarvel {

std::optional<std::uint64_t> count_user_tasks(uid_t user) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::uint64_t tasks = 0;
  const int proc_fd = ::dirfd(proc);
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    struct stat process {};
    if (::fstatat(proc_fd, entry->d_name, &process, 0) != 0 || process.st_uid != user) continue;
    // A process's task folder links its threads' folders and "." and "..".
    const std::string task_folder = std::string(entry->d_name) + "/task";
    struct stat task {};
    const bool listed = ::fstatat(proc_fd, task_folder.c_str(), &task, 0) == 0 && task.st_nlink > 2;
    // Three threads give a link count of 5, so 3 are added.
    tasks += listed ? task.st_nlink - 2 : 1;
  }
  ::closedir(proc);
  return tasks;
}

}  // namespace quarvel
