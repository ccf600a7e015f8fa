#pragma once
// Whether a downloaded package is the release that the manifest announced.
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// The value of the trusted comment's first tab-separated field that begins with "version:".
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Equal as semantic versions once leading "v"s are dropped, every part compared;
// equal as texts when either is not one.
bool same_release_version(std::string_view a, std::string_view b);

struct PackageCheck {
  std::string_view public_key;  // Base64 of the minisign public-key file
  std::string_view signature;   // Base64 of the minisign signature file
  std::string_view offered_version;
  bool require_signed_version = true;
};

// A valid minisign signature by the configured key and, when required, a signed version
// equal to the offered one. An empty or malformed key fails. Error texts are technical.
Status verify_update_package(std::string_view bytes, const PackageCheck& check);

}  // namespace quarvel
