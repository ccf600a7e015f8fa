/*
 * Registers a file host under the update target's path serving latest.json, fed from the folder
 * QUARVEL_FAKE_UPDATE_DIR names when set and non-empty.
 */
#include "services/update_host.hpp"

#include <cstdlib>

#include "updates/update_target.hpp"

namespace quarvel::fake {

std::shared_ptr<UpdateHost> add_update_host(ServiceHost& host) {
  auto updates = add_file_host(host, "/" + std::string(kUpdateTarget), "latest.json");
  if (const char* folder = std::getenv("QUARVEL_FAKE_UPDATE_DIR"); folder != nullptr && *folder != '\0') {
    updates->serve_folder(folder);
  }
  return updates;
}

}  // namespace quarvel::fake
