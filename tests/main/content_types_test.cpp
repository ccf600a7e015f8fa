/*
 * Checks that content_type_for_path picks a MIME type from the extension of a path's last segment,
 * ignoring case, and answers application/octet-stream when that segment has no extension, an empty
 * one or one outside the table.
 */
#include "main/content_types.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quarvel {
namespace {

// An extension in an earlier segment does not count: "/assets/app.js/LICENSE" is octet-stream.
// Only the final extension counts: "app.js.map" is JSON, not JavaScript. A trailing dot, as in
// "/noextension.", leaves an empty extension.
TEST(ContentTypes, FollowTheExtensionOfTheLastSegment) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/worklet.mjs", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/.vite/manifest.json", "application/json"},
      {"/assets/app.js.map", "application/json"},
      {"/pdfjs/wasm/openjpeg.wasm", "application/wasm"},
      {"/icon.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.jpg", "image/jpeg"},
      {"/a.webp", "image/webp"},
      {"/favicon.ico", "image/x-icon"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/f.ttf", "font/ttf"},
      {"/f.otf", "font/otf"},
      {"/mathlive/LICENSE.txt", "text/plain"},
      {"/pdfjs/cmaps/UniGB-UCS2-H.bcmap", "application/octet-stream"},
      {"/pdfjs/standard_fonts/FoxitSans.pfb", "application/octet-stream"},
      {"/pdfjs/iccs/CGATS001Compat-v2-micro.icc", "application/octet-stream"},
      {"/pdfjs/.ready", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/assets/app.js/LICENSE", "application/octet-stream"},
      {"/noextension.", "application/octet-stream"},
      {"/UPPER.HTML", "text/html"},
      {"/Mixed.Js", "text/javascript"},
      {"", "application/octet-stream"},
  };
  // The path goes into the failure message so a wrong case names itself.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace quarvel
