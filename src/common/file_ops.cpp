/*
 * Implements FileOps with direct Linux system calls, turning each failure into a text built by
 * system_error_text from the operation, the path and errno. The path-based calls resolve relative
 * names against the current directory. The _at variants work on an open folder descriptor and name
 * entry_path(folder, name) in their errors. system_file_ops hands out one shared instance.
 */
#include "common/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/ids.hpp"

namespace quarvel {
namespace {

// Maps the 0 or -1 return of a system call to a Status, describing the failure with the errno
// current at the time of the check.
Status check(int rc, std::string_view operation, const std::string& path) {
  if (rc != 0) return fail(system_error_text(operation, path, errno));
  return {};
}

std::string entry_path(const std::string& folder, const std::string& name) { return folder + "/" + name; }

}  // namespace

std::string system_error_text(std::string_view operation, const std::string& path, int error_number) {
  return std::string(operation) + " " + path + ": " + std::system_category().message(error_number);
}

Result<int> FileOps::create_unique(std::string& path_template) {
  // mkostemp rewrites the X's of path_template in place, so on success the caller finds the
  // created name there.
  const int fd = ::mkostemp(path_template.data(), O_CLOEXEC);
  if (fd < 0) return fail(system_error_text("create", path_template, errno));
  return fd;
}

Result<std::size_t> FileOps::write_some(int fd, std::string_view bytes, const std::string& path) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A short write is a success: the count returned may be less than bytes.size().
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // A zero return has no errno, so it is reported as EIO; a write that makes no progress fails
    // instead of looping.
    return fail(system_error_text("write", path, n < 0 ? errno : EIO));
  }
}

Status FileOps::sync(int fd, const std::string& path) { return check(::fsync(fd), "fsync", path); }

// close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
Status FileOps::close(int fd, const std::string& path) { return check(::close(fd), "close", path); }

Status FileOps::rename(const std::string& from, const std::string& to) {
  return check(::rename(from.c_str(), to.c_str()), "rename " + from + " to", to);
}

Status FileOps::rename_no_replace(const std::string& from, const std::string& to) {
  // With AT_FDCWD on both sides, relative paths resolve against the current directory, as
  // rename(2) does.
  return check(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE), "rename " + from + " to",
               to);
}

Status FileOps::remove(const std::string& path) { return check(::unlink(path.c_str()), "remove", path); }

Status FileOps::sync_file_system(int fd, const std::string& path) { return check(::syncfs(fd), "syncfs", path); }

Result<int> FileOps::create_unique_at(int dir, std::string& name_template, const std::string& folder) {
  constexpr std::string_view kRandomPart = "XXXXXX";
  if (!name_template.ends_with(kRandomPart)) {
    return fail(system_error_text("create", entry_path(folder, name_template), EINVAL));
  }
  // For "tmp.XXXXXX" (10 characters) the six random characters start at index 4.
  const std::size_t random_at = name_template.size() - kRandomPart.size();
  // As many tries as mkostemp makes: only names taken by others make it try again.
  for (int attempt = 0; attempt < TMP_MAX; ++attempt) {
    name_template.replace(random_at, kRandomPart.size(), random_alphanumeric(kRandomPart.size()));
    const int fd = ::openat(dir, name_template.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Any error but a name clash is final and errno still holds it. After TMP_MAX clashes, the
    // error reported is EEXIST.
    if (errno != EEXIST) break;
  }
  // name_template holds the last name tried, so the error names that entry.
  return fail(system_error_text("create", entry_path(folder, name_template), errno));
}

Status FileOps::rename_at(int dir, const std::string& from, const std::string& to, const std::string& folder) {
  return check(::renameat(dir, from.c_str(), dir, to.c_str()), "rename " + entry_path(folder, from) + " to",
               entry_path(folder, to));
}

Status FileOps::remove_at(int dir, const std::string& name, const std::string& folder) {
  return check(::unlinkat(dir, name.c_str(), 0), "remove", entry_path(folder, name));
}

Result<int> FileOps::open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text("open folder", path, errno));
  return fd;
}

FileOps& system_file_ops() {
  // A function-local static, so it is built once on first use and every caller shares it.
  static FileOps ops;
  return ops;
}

}  // namespace quarvel
