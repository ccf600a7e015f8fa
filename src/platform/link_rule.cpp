/*
 * Decides whether a link may go to the system's default handler. The lowercased scheme before the
 * first colon must be http, https, mailto or tel, and no byte may be a control character, space or
 * DEL.
 */
#include "platform/link_rule.hpp"

#include <array>
#include <cctype>
#include <string>

#include "common/url.hpp"

namespace quarvel {

bool is_openable_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
  bool known = false;
  for (auto allowed : kSchemes) known = known || scheme == allowed;
  if (!known) return false;
  // Control characters and spaces would let one address smuggle arguments to a handler.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (scheme == "http" || scheme == "https") {
    auto parsed = Url::parse(url);
    return parsed.has_value() && !parsed->host().empty();
  }
  // For mailto and tel something must follow the colon, so "tel:" alone is refused.
  return colon + 1 < url.size();
}

}  // namespace quarvel
