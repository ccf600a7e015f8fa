/*
 * Picks out the .js and .mjs table paths, and turns bytes into a content security policy hash
 * source.
 */
#include "script_hash.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace quarvel::asset_table {

bool is_script_path(std::string_view table_path) {
  return table_path.ends_with(".js") || table_path.ends_with(".mjs");
}

std::string sha256_policy_source(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  // Sized for the 32-byte digest: 4 * ((32 + 2) / 3) + 1 = 45, which is 44 Base64 characters plus
  // the terminating NUL that EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) + "'";
}

}  // namespace quarvel::asset_table
