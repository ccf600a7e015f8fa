#include "main/page_policy.hpp"

#include <vector>

#include "common/ids.hpp"

namespace quarvel {
namespace {

// Replaces every occurrence, each by its own nonce; returns the nonces used.
Result<std::vector<std::string>> replace_placeholders(std::string& html, std::string_view placeholder,
                                                      const NonceSource& next_nonce) {
  std::vector<std::string> nonces;
  for (std::size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
    auto nonce = next_nonce();
    if (!nonce) return fail(nonce.error());
    html.replace(at, placeholder.size(), *nonce);
    at += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

bool allows_any_inline(std::string_view directive) {
  const std::string padded = std::string(directive) + " ";
  return padded.find(" 'unsafe-inline' ") != std::string::npos;
}

// Directives are separated by "; ", a name from its sources by one space.
// A directive that already allows every inline script or style is left alone:
// a browser ignores 'unsafe-inline' once a hash or nonce sits beside it, so
// adding one would block the page's other inline code.
std::string add_sources(std::string_view policy, std::string_view directive, const std::vector<std::string>& sources) {
  std::string out;
  while (true) {
    const std::size_t end = policy.find("; ");
    const std::string_view current = policy.substr(0, end);
    if (!out.empty()) out += "; ";
    out += current;
    if (current.substr(0, current.find(' ')) == directive && !allows_any_inline(current)) {
      for (const std::string& source : sources) {
        out += ' ';
        out += source;
      }
    }
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 2);
  }
  return out;
}

std::vector<std::string> nonce_sources(const std::vector<std::string>& nonces) {
  std::vector<std::string> sources;
  for (const std::string& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  return sources;
}

}  // namespace

Result<std::string> random_nonce() { return new_random_token(16); }

Result<CompletedPage> complete_page_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                                           std::string html, const NonceSource& next_nonce) {
  auto script_nonces = replace_placeholders(html, kScriptNoncePlaceholder, next_nonce);
  if (!script_nonces) return fail(script_nonces.error());
  auto style_nonces = replace_placeholders(html, kStyleNoncePlaceholder, next_nonce);
  if (!style_nonces) return fail(style_nonces.error());

  std::vector<std::string> script_sources(script_hashes.begin(), script_hashes.end());
  for (std::string& source : nonce_sources(*script_nonces)) script_sources.push_back(std::move(source));
  std::string completed = add_sources(policy, "script-src", script_sources);
  completed = add_sources(completed, "style-src", nonce_sources(*style_nonces));
  return CompletedPage{std::move(html), std::move(completed)};
}

}  // namespace quarvel
