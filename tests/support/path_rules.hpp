#pragma once
// Whether the running kernel can limit which files a process opens (Landlock): where it cannot,
// the PDF reader child opens no file at all, and a page that needs poppler's data ends it.
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarvel::test {

inline bool kernel_has_path_rules() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

}  // namespace quarvel::test
