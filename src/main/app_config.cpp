/*
 * Renders the page's two content security policies from lists of directives and their sources;
 * each is built on its first call into a function-local static and the same string is returned
 * after that. The media and web hosts come from the build configuration through two local aliases.
 */
#include "main/app_config.hpp"

#include <initializer_list>

namespace quarvel::app_config {
namespace {

struct Directive {
  std::string_view name;
  std::initializer_list<std::string_view> sources;
};

// Sources follow their directive after single spaces and directives are joined by "; ", so
// object-src with 'none' then base-uri with 'none' gives "object-src 'none'; base-uri 'none'"; an
// empty directive list gives an empty text.
std::string render_policy(std::initializer_list<Directive> directives) {
  std::string policy;
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (std::string_view source : directive.sources) {
      policy += ' ';
      policy += source;
    }
  }
  return policy;
}

constexpr std::string_view kMediaHost = build::kMediaOrigin;
constexpr std::string_view kWebHost = build::kWebOrigin;

}  // namespace

const std::string& production_policy() {
  // The static is initialised once even when first called from several threads, and the returned
  // reference stays valid until the process ends.
  static const std::string policy = render_policy({
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:", kMediaHost, kWebHost}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"'self'", "blob:", "data:", kCommandChannelScheme, kCommandChannelOrigin}},
      {"media-src", {"'self'", "blob:", kMediaHost}},
      {"object-src", {"'none'"}},
      {"frame-src", {"http://127.0.0.1:*", kWebHost, kMediaHost}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"worker-src", {"'self'", "blob:"}},
  });
  return policy;
}

// Inline scripts and the development server with its live-reload socket; no
// base-uri or form-action restriction.
const std::string& development_policy() {
  // The directives keep the production order, so the two texts differ only where a directive's
  // sources change or a directive is left out.
  static const std::string policy = render_policy({
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:", kMediaHost, kWebHost}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"'self'", "blob:", "data:", kCommandChannelScheme, kCommandChannelOrigin,
                       "http://127.0.0.1:1420", "ws://127.0.0.1:1420"}},
      {"media-src", {"'self'", "blob:", kMediaHost}},
      {"object-src", {"'none'"}},
      {"frame-src", {"http://127.0.0.1:*", kWebHost, kMediaHost}},
      {"worker-src", {"'self'", "blob:"}},
  });
  return policy;
}

}  // namespace quarvel::app_config
