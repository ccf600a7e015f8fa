#pragma once
#include <filesystem>

#include "common/result.hpp"

namespace quarvel {

// The folder that holds the running executable; bundled helpers live below it.
Result<std::filesystem::path> executable_dir();

}  // namespace quarvel
