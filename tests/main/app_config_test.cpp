/*
 * Pins the app's two content security policies, its identity and the main window settings to exact
 * values. Each policy is compared as one whole string, after with_configured_hosts has put the
 * build's configured media and web origins in place of the default ones written here, so the same
 * expected text holds for any configured hosts.
 */
#include "main/app_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

// The texts as written for the default hosts; a build configured with other
// hosts has them substituted.
std::string with_configured_hosts(std::string text) {
  // Each default origin is replaced by its build constant.
  for (const auto& [from, to] : {std::pair<std::string, std::string_view>{"https://media.quarvel.app", build::kMediaOrigin},
                                 std::pair<std::string, std::string_view>{"https://www.quarvel.app", build::kWebOrigin}}) {
    // The search resumes after the inserted text, so a configured origin that contains the default
    // one is not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST(AppConfig, ProductionPolicyIsExact) {
  EXPECT_EQ(app_config::production_policy(),
            with_configured_hosts(
                "default-src 'self'; "
                "script-src 'self' 'wasm-unsafe-eval'; "
                "style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: blob: https://media.quarvel.app https://www.quarvel.app; "
                "font-src 'self' data:; "
                "connect-src 'self' blob: data: quarvel: http://quarvel.localhost; "
                "media-src 'self' blob: https://media.quarvel.app; "
                "object-src 'none'; "
                "frame-src http://127.0.0.1:* https://www.quarvel.app https://media.quarvel.app; "
                "base-uri 'none'; "
                "form-action 'none'; "
                "worker-src 'self' blob:"));
}

// Differs from production by allowing inline scripts and the local dev server's http and ws
// origins on port 1420, and by setting no base-uri or form-action.
TEST(AppConfig, DevelopmentPolicyIsExact) {
  EXPECT_EQ(app_config::development_policy(),
            with_configured_hosts(
                "default-src 'self'; "
                "script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline'; "
                "style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: blob: https://media.quarvel.app https://www.quarvel.app; "
                "font-src 'self' data:; "
                "connect-src 'self' blob: data: quarvel: http://quarvel.localhost "
                "http://127.0.0.1:1420 ws://127.0.0.1:1420; "
                "media-src 'self' blob: https://media.quarvel.app; "
                "object-src 'none'; "
                "frame-src http://127.0.0.1:* https://www.quarvel.app https://media.quarvel.app; "
                "worker-src 'self' blob:"));
}

TEST(AppConfig, IdentityAndWindow) {
  EXPECT_EQ(app_config::kVersion, "0.6.10");
  EXPECT_EQ(app_config::kIdentifier, "com.quarvel.derudav");

  const auto& window = app_config::kMainWindow;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Quarvel");
  EXPECT_EQ(window.page, "index.html");
  // Pairs put width and height into one comparison, so a failure prints both.
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1280, 840));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(960, 640));
  EXPECT_FALSE(window.visible_when_created);
  EXPECT_FALSE(window.zoom_shortcuts);
  // The flags are joined into one expectation, so a failure does not say which of them is off.
  EXPECT_TRUE(window.resizable && window.decorations && window.handles_file_drop);
  EXPECT_FALSE(window.maximized || window.fullscreen || window.private_browsing);

  EXPECT_EQ(app_config::kCapability, "workspace");
}

}  // namespace
}  // namespace quarvel
