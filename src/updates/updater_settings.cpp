#include "updates/updater_settings.hpp"

#include "common/service_address.hpp"
#include "common/text.hpp"

namespace quarvel {

UpdaterSettings updater_settings() {
  const auto& configured = kUpdates;
  // Same rule as the service addresses: compiled in, replaceable only in test builds.
  const std::string key = configured_address(configured.public_key, "QUARVEL_UPDATE_PUBKEY");
  return UpdaterSettings{std::string(trim_white_space(key)), configured.require_signed_version,
                         "--" + std::string(configured.install_mode)};
}

}  // namespace quarvel
