#pragma once
// The entries of a held directory one at a time, for the folder tools' listings and
// searches: a listing stops when its own limit is reached, so a folder with millions of
// entries costs no more than the limit. Only entries a folder tool may show pass
// listable_entry: plain directories and regular files with valid names, never links,
// devices, FIFOs, sockets or the temporary files of a write.
#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "local_agent_folder/folder_ops.hpp"

namespace quarvel {

class DirListing {
 public:
  // Reads through a duplicate of `dir`, so `dir` stays usable; errno on failure.
  static SysResult<DirListing> open(int dir);

  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&&) = delete;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next name ("." and ".." left out), none at the end, or errno.
  SysResult<std::optional<std::string>> next();

 private:
  explicit DirListing(DIR* stream) : stream_(stream) {}
  DIR* stream_;
};

// What `name` in `dir` is, looked up without following links, when a folder tool may show
// it: a valid path part that is not a temporary file of a write, and a directory or a
// regular file. None for everything else, a failed lookup included.
std::optional<struct stat> listable_entry(int dir, const std::string& name);

}  // namespace quarvel
