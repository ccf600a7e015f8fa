/*
 * Builds this build's release folder URL by joining the configured update base and the platform
 * folder. The platform folder exists only for Linux x86-64 builds; other platforms fail with the
 * unsupported-platform text.
 */
#include "updates/update_endpoint.hpp"

#include "common/build_config.hpp"
#include "common/service_address.hpp"
#include "common/text.hpp"
#include "updates/update_target.hpp"
#include "updates/update_texts.hpp"

namespace quarvel {

std::optional<std::string_view> update_platform_folder() {
#if defined(__linux__) && defined(__x86_64__)
  return kUpdateTarget;
#else
  return std::nullopt;
#endif
}

Result<std::string> release_folder_url(std::optional<std::string_view> platform_folder, std::string_view update_base) {
  if (!platform_folder) return fail(std::string(kUpdateUnsupportedPlatform));
  // The base is joined as given, after trimming; a base without a trailing "/" runs straight into
  // the folder name.
  return std::string(trim_white_space(update_base)) + std::string(*platform_folder) + "/";
}

Result<std::string> update_endpoint() {
  return release_folder_url(update_platform_folder(), configured_address(build::kUpdateBase, "QUARVEL_UPDATE_BASE"));
}

}  // namespace quarvel
