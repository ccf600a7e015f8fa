#pragma once
// Renders an asset table as a C++ source of constants (see src/main/frontend_asset_table.hpp).
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::asset_table {

struct TableEntry {
  std::string path;    // "/"-prefixed, entries sorted by it
  std::string brotli;  // compressed content
  std::size_t size;    // size before compression
};

struct TableSource {
  std::string name_space;                  // where asset_table() is defined
  std::string header;                      // include that declares it
  std::vector<TableEntry> entries;         // sorted by path
  std::vector<std::string> script_hashes;  // sorted
};

// Bytes as adjacent string literals: octal escapes for everything but plain
// printable ASCII. g++ compiles megabytes of these in about a second.
std::string string_literal_lines(std::string_view bytes, std::string_view indent);

std::string render_table_source(const TableSource& table);

}  // namespace quarvel::asset_table
