#pragma once
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace quarvel::asset_table {

// Writes beside the target and renames over it, so a failed run never leaves a
// half-written source that the build would take as up to date.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarvel::asset_table
