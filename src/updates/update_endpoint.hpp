#pragma once
// Where this build's releases are published: the platform's folder under the update base.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kManifestName = "latest.json";

// The release folder of the platform this was built for; none where releases are not published.
std::optional<std::string_view> update_platform_folder();

// The update base without surrounding white space, the folder and "/".
Result<std::string> release_folder_url(std::optional<std::string_view> platform_folder, std::string_view update_base);

// The release folder URL of this build under the configured update base.
Result<std::string> update_endpoint();

}  // namespace quarvel
