#pragma once
// The updater's settings from the application configuration.
#include <string>

namespace quarvel {

struct UpdaterSettings {
  std::string public_key;  // Base64 of the minisign public-key file; empty when none was configured
  bool require_signed_version = true;
  // Handed to the installer first: "--" and the install mode, e.g. "--passive"
  // (a progress display and no questions).
  std::string install_switch;
};

// The configured settings. Test builds let QUARVEL_UPDATE_PUBKEY replace the key so
// tests can sign with a key of their own; product builds take it only at configure time.
UpdaterSettings updater_settings();

}  // namespace quarvel
