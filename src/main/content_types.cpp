/*
 * Maps a served file's path to a media type. It takes the last path segment, lowercases the ASCII
 * letters after that segment's last dot, and compares the result against a fixed table in order.
 */
#include "main/content_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quarvel {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
}};

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
  // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name;
  // "/a/b.JS" gives name "b.JS".
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  // Only the last segment is searched for a dot, so "/v1.2/LICENSE" has no extension.
  if (dot == std::string_view::npos) return kOctetStream;
  std::string extension(name.substr(dot + 1));
  // Only A to Z are folded, without any locale, so "b.JS" matches "js".
  std::ranges::transform(extension, extension.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  // Including the PDF viewer's .bcmap, .pfb and .icc files.
  return kOctetStream;
}

}  // namespace quarvel
