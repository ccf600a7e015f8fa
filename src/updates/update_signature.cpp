/*
 * Checks a downloaded package against the manifest's offer. It decodes the public key and the
 * signature, then verifies the minisign signature over the bytes. When required, it also reads the
 * version from the signature's trusted comment and compares it with the offered one.
 */
#include "updates/update_signature.hpp"

#include <string>

#include "updates/minisign.hpp"
#include "updates/semantic_version.hpp"

namespace quarvel {

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kPrefix = "version:";
  // Walks the tab-separated fields in order. For example, "a\tversion:1.2.3\tb" gives "1.2.3".
  // When the last field has been tried without a match, the result is none.
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kPrefix)) return field.substr(kPrefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

bool same_release_version(std::string_view a, std::string_view b) {
  auto left = SemanticVersion::parse(without_v_prefix(a));
  auto right = SemanticVersion::parse(without_v_prefix(b));
  if (left && right) return *left == *right;
  // When either side does not parse, the raw texts are compared with their "v"s kept, so "v1.2"
  // and "1.2" differ.
  return a == b;
}

Status verify_update_package(std::string_view bytes, const PackageCheck& check) {
  auto key = decode_minisign_public_key(check.public_key);
  if (!key) return fail("update public key: " + key.error());
  auto signature = decode_minisign_signature(check.signature);
  if (!signature) return fail(signature.error());
  if (auto verified = verify_minisign(bytes, *signature, *key); !verified) return verified;
  if (!check.require_signed_version) return {};
  auto version = signed_version(signature->trusted_comment);
  if (!version) return fail("the signature names no version");
  if (!same_release_version(*version, check.offered_version)) {
    return fail("the package was signed for version " + std::string(*version));
  }
  return {};
}

}  // namespace quarvel
