/*
 * Builds the harness path under the application's resource folder, failing when that folder is
 * absent or empty; the file itself is never checked.
 */
#include "local_agent/sidecar/locate_harness.hpp"

namespace quarvel {

Result<std::filesystem::path> locate_harness(const AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources || resources->empty()) return fail(std::string(kHarnessNotFound));
  return *resources / "harness" / "quarvel-harness";
}

}  // namespace quarvel
