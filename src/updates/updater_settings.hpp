#pragma once
// The updater's settings, fixed at build time.
#include <string>
#include <string_view>

#include "common/build_config.hpp"

namespace quarvel {

struct UpdateSettings {
  std::string_view public_key;   // Base64 of a minisign public-key file
  bool require_signed_version;   // the trusted comment must name the announced version
  std::string_view install_mode;
};

inline constexpr UpdateSettings kUpdates{
    .public_key = build::kUpdatePublicKey,
    .require_signed_version = true,
    .install_mode = "passive",
};

struct UpdaterSettings {
  std::string public_key;  // Base64 of the minisign public-key file; empty when none was configured
  bool require_signed_version = true;
  // Handed to the installer first: "--" and the install mode, e.g. "--passive"
  // (a progress display and no questions).
  std::string install_switch;
};

// kUpdates as the updater uses them. Test builds let QUARVEL_UPDATE_PUBKEY replace the key so
// tests can sign with a key of their own; product builds take it only at configure time.
UpdaterSettings updater_settings();

}  // namespace quarvel
