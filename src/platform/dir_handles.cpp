/*
 * Works on folders by descriptor: open_dir_no_follow opens one level relative to the held one
 * above it, dir_entry_names lists a held directory, and remove_tree_at empties a tree depth first
 * through remove_contents before removing its top. Entries are inspected with fstatat without
 * following links, and ENOENT at any step counts as already gone.
 */
#include "platform/dir_handles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_ops.hpp"

namespace quarvel {
namespace {

// O_NOFOLLOW refuses a link at the last component, and O_CLOEXEC keeps the descriptor out of child
// processes.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the held directory `dir`, whose path relative to the removed tree is `relative`.
Status remove_contents(int dir, const std::filesystem::path& relative, const RemovalStep& before_step) {
  // Names are read once up front; an entry added later is not seen, and removing its folder then
  // fails.
  auto names = dir_entry_names(dir, relative);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    const std::filesystem::path entry = relative / name;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW classes a link as a link, so it is unlinked below as a non-directory and
    // its target is untouched.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(system_error_text("inspect", entry.string(), errno));
    }
    // The hook runs after the entry was inspected and before it is removed, the window in which
    // tests change the tree.
    if (before_step) before_step(entry);
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(system_error_text("remove", entry.string(), errno));
      }
      continue;
    }
    // A directory swapped for a link since fstatat fails here with ELOOP instead of being
    // followed.
    auto child = open_dir_no_follow(dir, name);
    if (!child) {
      if (child.error() == ENOENT) continue;
      return fail(system_error_text("open", entry.string(), child.error()));
    }
    // One descriptor stays open per level until its child is done, so open descriptors grow with
    // the tree's depth.
    if (auto emptied = remove_contents(child->get(), entry, before_step); !emptied) return emptied;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(system_error_text("remove", entry.string(), errno));
    }
  }
  return {};
}

}  // namespace

std::expected<OwnedFd, int> open_dir_no_follow(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd >= 0) return OwnedFd(fd);
  int error = errno;
  // With O_DIRECTORY the kernel reports a link as ENOTDIR; say what it is.
  struct stat info {};
  // errno is saved first because fstatat may overwrite it; the extra look-up only happens for
  // ENOTDIR.
  if (error == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    error = ELOOP;
  }
  return std::unexpected(error);
}

std::expected<void, int> make_dir_at(int parent, const std::string& name) {
  // EEXIST is accepted even when the existing entry is a file or a link.
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

Result<std::vector<std::string>> dir_entry_names(int dir, const std::filesystem::path& shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // used. The duplicate shares the file offset with `dir`, hence the rewinddir below so listing
  // starts at the first entry.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(system_error_text("open", shown.string(), errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    ::close(copy);
    return fail(system_error_text("open", shown.string(), error));
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno, reset before each call, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return fail(system_error_text("read", shown.string(), error));
  return names;
}

Result<std::filesystem::path> held_dir_path(int dir) {
  // readlink alone: the descriptor's entry is always a link, and each look-up through /proc
  // costs a path walk.
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  std::string target(256, '\0');
  for (;;) {
    // readlink writes no NUL and returns the byte count; a count equal to the buffer size may be
    // cut, so the buffer doubles, 256 to 512 and so on.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    // The error text is only the system's description, without the path.
    if (length < 0) return fail(std::generic_category().message(errno));
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);  // possibly cut short: read again with room to spare
  }
}

Status remove_tree_at(int parent, const std::string& name, const RemovalStep& before_step) {
  auto dir = open_dir_no_follow(parent, name);
  if (!dir) {
    // An absent top directory counts as removed.
    if (dir.error() == ENOENT) return {};
    return fail(system_error_text("open", name, dir.error()));
  }
  if (before_step) before_step({});
  if (auto emptied = remove_contents(dir->get(), {}, before_step); !emptied) return emptied;
  // The top is removed by name through `parent`, after its contents through its own handle.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(system_error_text("remove", name, errno));
  }
  return {};
}

}  // namespace quarvel
