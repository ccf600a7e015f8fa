#include "common/process/file_read_limit.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/owned_fd.hpp"
#include "common/process/proc_file.hpp"
#include "common/sanitizer_build.hpp"

namespace quarvel {
namespace {

// Every file-system right of Landlock's first version: whatever the rule does not grant is
// refused. Of the later ones, linking across folders (2) and truncating (3) are refused too where
// the kernel knows them, behind the filter that already lets no such call through; device
// controls (5) are ioctls, which it never lets through either.
constexpr __u64 kFirstRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                               LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                               LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                               LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                               LANDLOCK_ACCESS_FS_MAKE_SYM;
// Not in Debian 12's kernel headers.
constexpr __u64 kTruncate = 1ull << 14;  // LANDLOCK_ACCESS_FS_TRUNCATE

std::string refused(const char* what, int code) {
  return std::string("cannot limit the process's file reads (") + what + "): " + std::strerror(code);
}

// How a Landlock call is refused where there are no path rules to have: ENOSYS from a kernel
// without Landlock (or a filter that hides it), EOPNOTSUPP from one where it is switched off, EPERM
// from a container's or an application sandbox's filter, which answers so the calls it does not
// know. A working Landlock never answers EPERM here: no_new_privs is set and the rule set is ours.
bool no_path_rules_here(int code) { return code == ENOSYS || code == EOPNOTSUPP || code == EPERM; }

// The process's threads, from its status file; none when that cannot be read.
std::optional<long> thread_count() {
  const std::string text = read_proc_file("/proc/self/status");
  constexpr std::string_view kField = "\nThreads:";
  const std::size_t at = text.find(kField);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long count = std::strtol(text.c_str() + at + kField.size(), &end, 10);
  if (end == text.c_str() + at + kField.size() || count < 1) return std::nullopt;
  return count;
}

}  // namespace

Result<FileReadLimit> limit_file_reads_to(const std::vector<std::string>& folders) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(refused("no_new_privs", errno));
  if constexpr (build::kSanitizerBuild) return FileReadLimit::unavailable;
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 1) {
    if (no_path_rules_here(errno)) return FileReadLimit::unavailable;
    return fail(refused("version", errno));
  }
  const landlock_ruleset_attr rights{
      .handled_access_fs = kFirstRights | (version >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0) | (version >= 3 ? kTruncate : 0)};
  const OwnedFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &rights, sizeof rights, 0)));
  if (!ruleset) {
    if (no_path_rules_here(errno)) return FileReadLimit::unavailable;
    return fail(refused("rule set", errno));
  }
  for (const std::string& folder : folders) {
    const OwnedFd where(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!where) {
      if (errno == ENOENT) continue;
      return fail(refused(folder.c_str(), errno));
    }
    const landlock_path_beneath_attr beneath{.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE, .parent_fd = where.get()};
    // A refused rule leaves the process as it was: the rule set is dropped, never put in force.
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
      if (no_path_rules_here(errno)) return FileReadLimit::unavailable;
      return fail(refused(folder.c_str(), errno));
    }
  }
  // The rule binds this thread and those it makes later, never a thread that already runs, which
  // would keep every file. Alone, this thread is also the only one that could start another.
  const auto threads = thread_count();
  if (!threads) return fail("cannot limit the process's file reads: its threads cannot be counted");
  if (*threads != 1) {
    return fail("cannot limit the process's file reads: " + std::to_string(*threads) +
                " threads run, and the rule would bind only one");
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    if (no_path_rules_here(errno)) return FileReadLimit::unavailable;
    return fail(refused("restrict", errno));
  }
  return FileReadLimit::in_force;
}

}  // namespace quarvel
