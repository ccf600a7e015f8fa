#pragma once
// Serves the page's own origin, <scheme>://localhost/..., from the asset provider on a
// scheme registered as secure, with the provider's content security policy as header.
#include <string>

#include "platform/gtk/gtk_headers.hpp"
#include "platform/shell_config.hpp"

namespace quarvel {

// "<scheme>://localhost".
std::string local_origin(const std::string& scheme);

// Registers once per web context, before the first load of that scheme.
void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, AssetProvider assets);

}  // namespace quarvel
