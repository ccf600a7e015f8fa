/*
 * Walks the root recursively, keeping the root and each subfolder, and each regular file under its
 * "/"-prefixed relative path with "/" separators; any listing error, symbolic link to a folder or
 * other entry type fails the whole scan, and both lists are sorted at the end.
 */
#include "folder_scan.hpp"

#include <algorithm>
#include <system_error>

namespace quarvel::asset_table {

namespace fs = std::filesystem;

Result<FolderScan> scan_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("not a folder: " + root.string());

  FolderScan scan;
  scan.folders.push_back(root);
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    // is_directory follows links, so a link to a folder lands in the directory branch, where
    // is_link turns it into a failure.
    const bool is_link = entry.is_symlink(ec);
    if (entry.is_directory(ec)) {
      // The iterator does not enter linked folders; say so instead of dropping their files.
      if (is_link) return fail("symbolic link to a folder is not supported: " + entry.path().string());
      scan.folders.push_back(entry.path());
      continue;
    }
    if (!entry.is_regular_file(ec)) return fail("not a regular file: " + entry.path().string());
    const fs::path relative = entry.path().lexically_relative(root);
    scan.files.push_back({"/" + relative.generic_string(), entry.path()});
  }
  if (ec) return fail("cannot list " + root.string() + ": " + ec.message());

  // std::string order is byte order, the order the table entries are sorted in.
  std::ranges::sort(scan.files, {}, &ScannedFile::table_path);
  std::ranges::sort(scan.folders);
  return scan;
}

}  // namespace quarvel::asset_table
