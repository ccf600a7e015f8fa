#pragma once
// What the window shell is built from: the identity, window "main" and the page's
// assets. The application fills it from its compiled-in configuration.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

struct ShellWindowConfig {
  std::string label;
  std::string title;
  std::string start_page;  // path on the local origin, without the leading "/"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible_when_created = true;
  bool resizable = true;
  bool decorations = true;
  bool zoom_shortcuts = true;
};

// One answer of the local origin.
struct AssetResponse {
  std::string bytes;
  std::string content_type;
  std::string content_security_policy;  // empty: no policy header
};

// Answers the path of a request on the local origin; an error means "not found".
using AssetProvider = std::function<Result<AssetResponse>(std::string_view request_path)>;

struct ShellConfig {
  std::string product_name;
  std::string identifier;    // names the single-instance socket and the data folders
  std::string local_scheme;  // the page's origin is <scheme>://localhost
  ShellWindowConfig main_window;
  AssetProvider assets;
};

}  // namespace quarvel
