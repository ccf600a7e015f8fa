#pragma once
#include "cpp_table_writer.hpp"
#include "folder_scan.hpp"

namespace quarvel::asset_table {

struct BuiltTable {
  std::vector<TableEntry> entries;         // in the order of the scan
  std::vector<std::string> script_hashes;  // one per .js and .mjs file, sorted
};

// Reads and compresses every scanned file on a few threads (the highest
// Brotli quality is slow) and hashes the scripts from the same bytes.
Result<BuiltTable> build_table(const std::vector<ScannedFile>& files, unsigned threads);

}  // namespace quarvel::asset_table
