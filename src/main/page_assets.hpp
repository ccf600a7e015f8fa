#pragma once
// The page's own origin as the window shell serves it: the embedded front-end by the
// serving rule, every HTML answer with the completed content security policy.
#include <string>

#include "main/frontend_asset_table.hpp"
#include "platform/shell_config.hpp"

namespace quarvel {

AssetProvider embedded_page_assets(const AssetTable& table, std::string policy);

}  // namespace quarvel
