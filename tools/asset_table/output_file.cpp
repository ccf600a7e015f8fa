/*
 * Writes the bytes to a sibling path with ".partial" appended and then renames that file over the
 * target. If the write or the rename fails, the partial file is removed and a failure naming the
 * path is returned.
 */
#include "output_file.hpp"

#include <fstream>
#include <system_error>

namespace quarvel::asset_table {

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path temp = path;
  temp += ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check means a failed flush also counts as a failed write.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return fail("cannot write " + temp.string());
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail("cannot replace " + path.string());
  }
  return {};
}

}  // namespace quarvel::asset_table
