#pragma once
// Starting a verified installer package on Linux.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

// The file name of the written package inside its private folder.
inline constexpr std::string_view kInstallerFileName = "quarvel-installer";

// A program this platform can start: an ELF executable or a "#!" script.
bool is_startable_package(std::string_view package);

// Writes the package as a new file (O_EXCL, mode 0700) into a new private folder
// (mkdtemp, mode 0700) under the temporary folder and starts it with `arguments`, in a
// session of its own with standard input and output on /dev/null, so it outlives us. It is
// noted as a child of our own, which no terminal command's end touches.
// Returns once the installer runs; a failure leaves nothing behind. Technical error text.
Status start_installer(std::string_view package, const std::vector<std::string>& arguments);

}  // namespace quarvel
