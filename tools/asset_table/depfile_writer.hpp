#pragma once
// A Make-style depfile, so the build reruns the tool when any file of the
// folder changes or a file is added to or removed from any of its folders.
#include <filesystem>
#include <string>
#include <vector>

namespace quarvel::asset_table {

std::string render_depfile(const std::filesystem::path& target, const std::vector<std::filesystem::path>& inputs);

}  // namespace quarvel::asset_table
