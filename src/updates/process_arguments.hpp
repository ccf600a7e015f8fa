#pragma once
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

// The running process's command-line arguments after the program name, as it was started.
Result<std::vector<std::string>> current_process_arguments();

}  // namespace quarvel
