/*
 * Reads the names of a held directory through its own directory stream, so callers take entries
 * one at a time without using up the caller's descriptor. listable_entry then filters a name down
 * to what a folder tool may show.
 */
#include "local_agent_folder/dir_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "local_agent_folder/relative_path.hpp"
#include "local_agent_folder/safe_files.hpp"

namespace quarvel {

SysResult<DirListing> DirListing::open(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  // On success fdopendir takes ownership of the copy and closedir in the destructor closes it; on
  // failure the copy is still ours and must be closed here, after errno is saved.
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  // The duplicate shares the held descriptor's offset: start from the beginning.
  ::rewinddir(stream);
  return DirListing(stream);
}

DirListing::DirListing(DirListing&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }

DirListing::~DirListing() {
  if (stream_ != nullptr) ::closedir(stream_);
}

SysResult<std::optional<std::string>> DirListing::next() {
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is cleared first and only a
    // set errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<std::string>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(std::string(name));
  }
}

std::optional<struct stat> listable_entry(int dir, const std::string& name) {
  // The name is checked before any system call, so an invalid or temporary name is never looked
  // up.
  if (!valid_path_part(name) || name.starts_with(kTemporaryNamePrefix)) return std::nullopt;
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

}  // namespace quarvel
