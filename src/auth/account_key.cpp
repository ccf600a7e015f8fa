/*
 * Derives two names as SHA-256 hex digests of two texts joined by "|". The account folder name
 * comes from the service base text and the user id. The credential account name comes from the
 * profile folder's native bytes and the service base text.
 */
#include "auth/account_key.hpp"

#include "common/hashes.hpp"

namespace quarvel {

std::string account_key(std::string_view service_base_text, std::string_view user_id) {
  std::string text(service_base_text);
  text += '|';
  text += user_id;
  return sha256_hex(text);
}

std::string credential_account_name(const std::filesystem::path& profile_dir, const Url& service_base) {
  std::string text = profile_dir.native();
  text += '|';
  text += service_base.text();
  return sha256_hex(text);
}

}  // namespace quarvel
