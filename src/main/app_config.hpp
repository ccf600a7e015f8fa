#pragma once
// The application's configuration, fixed at build time: identity, window
// "main", the page's content security policies and the command capability (the
// updater's own settings are in updates/updater_settings.hpp). Nothing reads a
// configuration file at run time.
#include <string>
#include <string_view>

#include "common/build_config.hpp"

namespace quarvel::app_config {

// Identity.
inline constexpr std::string_view kProductName = "Quarvel";
inline constexpr std::string_view kVersion = build::kVersion;
// Names the application-data folders and prefixes the credential service name.
inline constexpr std::string_view kIdentifier = "com.quarvel.derudav";
inline constexpr std::string_view kPackageName = "quarvel-desktop";

// The page's own origin: the embedded front-end served on a secure custom scheme.
inline constexpr std::string_view kLocalScheme = "quarvel";
inline constexpr std::string_view kLocalOrigin = "quarvel://localhost";
inline constexpr std::string_view kStartPage = "index.html";

// Where the page's calls into the core go, as connect-src sources: the bridge's
// own scheme and the local http origin of that scheme.
inline constexpr std::string_view kCommandChannelScheme = "quarvel:";
inline constexpr std::string_view kCommandChannelOrigin = "http://quarvel.localhost";

// A development build loads the page from here instead of the embedded front-end.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

// The one window. Sizes are logical pixels; there is no maximum size, no
// saved position by default (the system places it) and no parent window.
struct WindowSettings {
  std::string_view label;
  std::string_view title;
  std::string_view page;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible_when_created = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focusable = true;
  bool focus_when_shown = true;
  bool maximized = false;
  bool fullscreen = false;
  bool handles_file_drop = true;
  bool zoom_shortcuts = true;
  bool private_browsing = false;
};

// Created hidden: the window is revealed once the page reports it has drawn.
inline constexpr WindowSettings kMainWindow{
    .label = "main",
    .title = kProductName,
    .page = kStartPage,
    .width = 1280,
    .height = 840,
    .min_width = 960,
    .min_height = 640,
    .visible_when_created = false,
    .zoom_shortcuts = false,
};

// The capability whose grants make up the command permission set of window "main".
inline constexpr std::string_view kCapability = "workspace";

// The page's content security policies ("name sources; name sources"), with
// the maker's media and web hosts from the build configuration. Release builds
// serve the production policy.
const std::string& production_policy();
const std::string& development_policy();

}  // namespace quarvel::app_config
