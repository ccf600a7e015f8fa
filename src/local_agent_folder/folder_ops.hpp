#pragma once
// The system calls of safe folder access, each relative to an open directory and naming
// one entry, behind one small interface so tests can make any step fail, or act between a
// lookup and the open after it (as another program could). Each method does the real call
// and returns errno on failure; a test double overrides the ones it wants to break.
// Stateless: any thread, any number at once.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/owned_fd.hpp"

namespace quarvel {

// A value or the errno of the call that failed.
template <class T>
using SysResult = std::expected<T, int>;

class FolderOps {
 public:
  virtual ~FolderOps() = default;

  // fstatat(AT_SYMLINK_NOFOLLOW): what the entry is, a link reported as a link.
  virtual SysResult<struct stat> lookup(int dir, const std::string& name);
  // openat(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC): ELOOP for a link.
  virtual SysResult<OwnedFd> open_dir(int dir, const std::string& name);
  // The folder at the relative `path` below `dir` in one call: openat2 with O_DIRECTORY and
  // RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so the kernel refuses a link at any level (ELOOP)
  // and any way out of `dir`. ENOSYS where the kernel lacks openat2.
  virtual SysResult<OwnedFd> open_dir_beneath(int dir, const std::string& path);
  // mkdirat, mode 0777 before the umask; EEXIST when the name exists.
  virtual SysResult<void> make_dir(int dir, const std::string& name);
  // openat(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC): a FIFO opens without
  // waiting for a writer, a link fails with ELOOP.
  virtual SysResult<OwnedFd> open_file(int dir, const std::string& name);
  // fstat of an open file: what was actually opened.
  virtual SysResult<struct stat> stat_open(int fd);
  // fcntl(F_DUPFD_CLOEXEC).
  virtual SysResult<OwnedFd> duplicate(int fd);
  // read(2) into `buffer`, retried on EINTR; 0 at the end.
  virtual SysResult<std::size_t> read_some(int fd, std::span<char> buffer);

  // openat(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode): EEXIST when the
  // name exists in any form, a dangling link included.
  virtual SysResult<OwnedFd> create_new(int dir, const std::string& name, mode_t mode);
  // write(2) of some of the non-empty `bytes` (at least one on success); retried on EINTR.
  virtual SysResult<std::size_t> write_some(int fd, std::string_view bytes);
  virtual SysResult<void> change_mode(int fd, mode_t mode);
  virtual SysResult<void> sync(int fd);
  // close(2) of the descriptor, which is gone afterwards whatever the result.
  virtual SysResult<void> close(OwnedFd fd);
  // renameat within one directory: `to` is replaced (a link at `to` is replaced, never
  // followed).
  virtual SysResult<void> replace(int dir, const std::string& from, const std::string& to);
  // Gives the file `from` the new name `to` instead, unless `to` exists (EEXIST, nothing
  // touched): renameat2(RENAME_NOREPLACE), or where the file system lacks the flag linkat
  // and then unlinkat of `from`.
  virtual SysResult<void> add_name(int dir, const std::string& from, const std::string& to);
  // unlinkat of a non-directory.
  virtual SysResult<void> remove(int dir, const std::string& name);
};

// The real calls.
FolderOps& system_folder_ops();

}  // namespace quarvel
