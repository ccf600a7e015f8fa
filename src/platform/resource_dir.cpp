/*
 * Finds the executable's folder by reading the Linux /proc/self/exe link and taking its parent.
 */
#include "platform/resource_dir.hpp"

#include <system_error>

namespace quarvel {

Result<std::filesystem::path> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot resolve the executable's folder: " + error.message());
  return exe.parent_path();
}

}  // namespace quarvel
