#pragma once
// minisign signatures, verified with libsodium: Ed25519 over the BLAKE2b-512 hash of the
// file ("ED", current) or over the file itself ("Ed", legacy), plus the global signature
// that binds the trusted comment to it.
#include <array>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Base64 of a public-key file: "untrusted comment: ..." and the key line.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file);
// Base64 of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_file);

// Key ids first, then the file's signature, then the trusted comment's. Error texts are technical.
Status verify_minisign(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key);

}  // namespace quarvel
