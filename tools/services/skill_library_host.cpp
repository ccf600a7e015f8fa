/*
 * Mounts a file host at /skill-library serving the folder QUARVEL_SKILL_LIBRARY_DIR, and returns
 * it so tests can script replies.
 */
#include "services/skill_library_host.hpp"

namespace quarvel::fake {

std::shared_ptr<FileHost> add_skill_library_host(ServiceHost& host) {
  auto library = add_file_host(host, "/skill-library");
  library->serve_folder(QUARVEL_SKILL_LIBRARY_DIR);
  return library;
}

}  // namespace quarvel::fake
