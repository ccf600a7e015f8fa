#pragma once
// The shape of an asset table that the build generates from a front-end folder.
// Generated sources define the data as constants, so nothing is read or built at
// start-up; the runtime only looks things up in it.
#include <cstddef>
#include <span>
#include <string_view>

namespace quarvel {

struct EmbeddedAsset {
  std::string_view path;    // "/" + the file's path relative to the folder root
  std::string_view brotli;  // the whole file as one Brotli stream
  std::size_t size;         // the file's size before compression
};

struct AssetTable {
  // Sorted by path in byte order, paths unique: an exact-match binary search.
  std::span<const EmbeddedAsset> entries;
  // "'sha256-<base64>'" for every .js and .mjs file, sorted in byte order.
  std::span<const std::string_view> script_hashes;
};

}  // namespace quarvel
