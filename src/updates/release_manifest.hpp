#pragma once
// Reading "latest.json": is there a release newer than this build, for this platform?
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "updates/semantic_version.hpp"
#include "updates/update_offer.hpp"

namespace quarvel {

// What the installer package of this build is called in a manifest's "platforms".
inline constexpr std::string_view kInstallerKind = "installer";

// The platform keys looked up in order: the installer-specific one, then the folder's own.
std::vector<std::string> platform_keys(std::string_view platform_folder);

// Nothing when the manifest's version is not newer than `running`; an offer for the
// first platform key with an entry otherwise. Fails (technical text) when the manifest
// is malformed, or newer but without an entry for these keys.
Result<std::optional<UpdateOffer>> evaluate_release_manifest(const Json& manifest, const SemanticVersion& running,
                                                             const std::vector<std::string>& keys);

}  // namespace quarvel
