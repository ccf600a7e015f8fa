#pragma once
// The system calls behind atomic file writes, behind one small interface so tests can
// make any one of them fail (in the spirit of LevelDB's fault-injecting Env). Each method
// does the real call; a test double overrides the ones it wants to break.
// Error texts name the operation, the path and the system's description.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates a new file from a template ending in "XXXXXX" (mkostemp: O_EXCL, O_CLOEXEC,
  // mode 0600); the X's are replaced in `path_template`. Returns the open descriptor.
  virtual Result<int> create_unique(std::string& path_template);
  // Writes some of the non-empty `bytes` (at least one on success); retries on EINTR.
  virtual Result<std::size_t> write_some(int fd, std::string_view bytes, const std::string& path);
  virtual Status sync(int fd, const std::string& path);
  virtual Status close(int fd, const std::string& path);
  // rename(2): replaces `to` if it exists.
  virtual Status rename(const std::string& from, const std::string& to);
  // renameat2(RENAME_NOREPLACE): fails with EEXIST, touching nothing, when `to` exists.
  virtual Status rename_no_replace(const std::string& from, const std::string& to);
  virtual Status remove(const std::string& path);
  // Opens a folder for fsync (O_RDONLY | O_DIRECTORY | O_CLOEXEC).
  virtual Result<int> open_folder(const std::string& path);
  // syncfs(2): flushes everything written to the file system that holds `fd`, for writers
  // of many files that would otherwise pay one fsync each.
  virtual Status sync_file_system(int fd, const std::string& path);

  // The same steps on the entries of a folder held open as `dir`, for writers that keep the
  // folder's descriptor so that nothing resolves its path again; each name is one entry of
  // it, and `folder` names the folder in errors. The folder itself is flushed with sync().
  // Like create_unique: the X's get random letters and digits until an O_EXCL open succeeds.
  virtual Result<int> create_unique_at(int dir, std::string& name_template, const std::string& folder);
  // renameat(2) within the folder: replaces `to` if it exists.
  virtual Status rename_at(int dir, const std::string& from, const std::string& to, const std::string& folder);
  // unlinkat(2) of a file.
  virtual Status remove_at(int dir, const std::string& name, const std::string& folder);
};

// The real system calls; stateless, any thread.
FileOps& system_file_ops();

// An error text "<operation> <path>: <system description of errno>".
std::string system_error_text(std::string_view operation, const std::string& path, int error_number);

}  // namespace quarvel
