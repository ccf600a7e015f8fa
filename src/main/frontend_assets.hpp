#pragma once
// The embedded front-end: exact-match lookup in an asset table and the rule by
// which the window shell answers the page's requests from it.
#include <optional>
#include <string>
#include <string_view>

#include "main/frontend_asset_table.hpp"

namespace quarvel {

namespace embedded_frontend {
// The table the build generated from the front-end folder (QUARVEL_FRONTEND_DIR).
const AssetTable& asset_table();
}  // namespace embedded_frontend

// The decompressed content of the entry whose path equals `path` byte for byte.
std::optional<std::string> find_asset(const AssetTable& table, std::string_view path);

struct ServedAsset {
  std::string path;  // the table entry that answers
  std::string bytes;
  std::string_view content_type;
  bool is_html = false;  // the answer carries the page's content security policy
};

// Answers the path of a request URL (no query, no fragment): drop one trailing
// "/", percent-decode, treat empty as "index.html"; then try the path, the path
// + ".html", the path + "/index.html" and finally "/index.html", so every route
// of the single-page application gets the start page. Nothing only when the
// table has no "/index.html".
std::optional<ServedAsset> serve_asset_request(const AssetTable& table, std::string_view request_path);

// The table path a request path stands for, before any fallback.
std::string table_path_for_request(std::string_view request_path);

}  // namespace quarvel
