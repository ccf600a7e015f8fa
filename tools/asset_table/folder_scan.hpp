#pragma once
// Lists every file below a front-end output folder, hidden ones included.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quarvel::asset_table {

struct ScannedFile {
  std::string table_path;             // "/" + relative path with "/" separators
  std::filesystem::path source_path;  // where to read it
};

struct FolderScan {
  std::vector<ScannedFile> files;                // sorted by table_path in byte order
  std::vector<std::filesystem::path> folders;    // the root and every folder below it
};

// Fails on anything that is neither a file nor a folder (a fifo, a dangling or
// folder-valued symbolic link) rather than leaving it out unnoticed.
Result<FolderScan> scan_folder(const std::filesystem::path& root);

}  // namespace quarvel::asset_table
