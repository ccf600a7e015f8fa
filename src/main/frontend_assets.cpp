/*
 * Answers requests from the embedded front-end. A request path is trimmed and percent-decoded into
 * a table path. Fallback candidates are then looked up by binary search in the sorted table. The
 * first hit is Brotli-decompressed to its recorded size and tagged with its media type.
 */
#include "main/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "main/content_types.hpp"

namespace quarvel {
namespace {

const EmbeddedAsset* find_entry(const AssetTable& table, std::string_view path) {
  // The binary search depends on entries being sorted by path in byte order, and the equality test
  // turns the nearest position into an exact match.
  auto it = std::ranges::lower_bound(table.entries, path, {}, &EmbeddedAsset::path);
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const EmbeddedAsset& entry) {
  // Allocates exactly the recorded size; a stream that does not decode to that many bytes yields
  // nothing.
  std::string bytes(entry.size, '\0');
  std::size_t decoded = bytes.size();
  const auto status = BrotliDecoderDecompress(entry.brotli.size(), reinterpret_cast<const uint8_t*>(entry.brotli.data()),
                                              &decoded, reinterpret_cast<uint8_t*>(bytes.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return bytes;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%20" gives 2 * 16 + 0 = 32, a space; a '%' whose next two characters are not both hex
        // digits is copied unchanged.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> find_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* entry = find_entry(table, path);
  if (entry == nullptr) return std::nullopt;
  return decompress(*entry);
}

std::string table_path_for_request(std::string_view request_path) {
  // Trimming happens before decoding, so "/docs/" becomes "/docs", and "/" alone becomes
  // "/index.html".
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded = percent_decode(request_path);
  if (decoded.empty()) decoded = "index.html";
  return "/" + decoded;
}

std::optional<ServedAsset> serve_asset_request(const AssetTable& table, std::string_view request_path) {
  const std::string path = table_path_for_request(request_path);
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    const EmbeddedAsset* entry = find_entry(table, candidate);
    if (entry == nullptr) continue;
    auto bytes = decompress(*entry);
    // A matching entry that fails to decompress ends the search with nothing and does not fall
    // through to later candidates.
    if (!bytes) return std::nullopt;
    const std::string_view type = content_type_for_path(entry->path);
    // is_html comes from the entry that answers, so a route that falls back to "/index.html" is
    // treated as HTML.
    return ServedAsset{std::string(entry->path), std::move(*bytes), type, type == "text/html"};
  }
  return std::nullopt;
}

}  // namespace quarvel
