/*
 * Implements each FolderOps call as one direct system call relative to a directory descriptor.
 * checked and opened turn a failed call into its errno, read right after the call.
 * system_folder_ops hands out one shared instance of the real calls.
 */
#include "local_agent_folder/folder_ops.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dir_handles.hpp"

namespace quarvel {
namespace {

SysResult<void> checked(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

// A non-negative descriptor is wrapped in OwnedFd so it closes with its owner; a negative one
// returns errno.
SysResult<OwnedFd> opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return OwnedFd(fd);
}

}  // namespace

SysResult<struct stat> FolderOps::lookup(int dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

SysResult<OwnedFd> FolderOps::open_dir(int dir, const std::string& name) { return open_dir_no_follow(dir, name); }

SysResult<OwnedFd> FolderOps::open_dir_beneath(int dir, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // RESOLVE_BENEATH refuses an absolute path or a ".." that leaves dir; RESOLVE_NO_SYMLINKS
  // refuses a link at every step, not only the last one that O_NOFOLLOW covers.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // openat2 has no libc wrapper in use here, so it goes through syscall with the struct's size,
  // which the kernel uses to tell which fields are given.
  return opened(static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how)));
}

SysResult<void> FolderOps::make_dir(int dir, const std::string& name) {
  return checked(::mkdirat(dir, name.c_str(), 0777));
}

SysResult<OwnedFd> FolderOps::open_file(int dir, const std::string& name) {
  return opened(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

SysResult<struct stat> FolderOps::stat_open(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return info;
}

SysResult<OwnedFd> FolderOps::duplicate(int fd) { return opened(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

SysResult<std::size_t> FolderOps::read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only EINTR is retried; any other error returns at once with its errno.
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<OwnedFd> FolderOps::create_new(int dir, const std::string& name, mode_t mode) {
  return opened(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

SysResult<std::size_t> FolderOps::write_some(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Zero bytes written for a non-empty buffer is reported as EIO, so a caller's write loop
    // cannot spin without progress.
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(n < 0 ? errno : EIO);
  }
}

SysResult<void> FolderOps::change_mode(int fd, mode_t mode) { return checked(::fchmod(fd, mode)); }

SysResult<void> FolderOps::sync(int fd) { return checked(::fsync(fd)); }

// Not retried on EINTR: on Linux the descriptor is gone either way.
SysResult<void> FolderOps::close(OwnedFd fd) { return checked(::close(fd.release())); }

SysResult<void> FolderOps::replace(int dir, const std::string& from, const std::string& to) {
  return checked(::renameat(dir, from.c_str(), dir, to.c_str()));
}

SysResult<void> FolderOps::add_name(int dir, const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE the rename fails with EEXIST when `to` exists, in one atomic step.
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL (the file system lacks the flag) and ENOSYS (no renameat2) fall back to linkat, which
  // also fails with EEXIST for an existing `to`; every other error returns.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return std::unexpected(errno);
  (void)::unlinkat(dir, from.c_str(), 0);  // the file is named; a failure only leaves a temporary name
  return {};
}

SysResult<void> FolderOps::remove(int dir, const std::string& name) {
  return checked(::unlinkat(dir, name.c_str(), 0));
}

FolderOps& system_folder_ops() {
  // A function-local static is built once on first use, with thread-safe initialization, and lives
  // until the program ends.
  static FolderOps ops;
  return ops;
}

}  // namespace quarvel
