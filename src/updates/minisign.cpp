/*
 * Decodes minisign public-key and signature files and checks a file against them with libsodium's
 * Ed25519 and BLAKE2b. Both decoders Base64-decode the whole file and split it into lines. Each
 * binary line is then decoded to a fixed length before its fields are copied into fixed-size
 * arrays. verify_minisign then needs matching key ids, a valid signature over the file or its
 * hash, and a valid global signature over that signature plus the trusted comment.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/hashes.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kHashedAlgorithm = "ED";

Status ready() {
  // sodium_init returns 1 when libsodium has already started, so only a negative result is a
  // failure and repeated calls pass.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  return {};
}

// Lines without their "\r\n" or "\n"; trailing empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // For "a\r\nb\n\n" the lines are "a", "b" and one empty line, which the pop below removes.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::copy_n(from.begin(), N, to.begin());
}

std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(line);
  // Any other decoded length is refused, so the copy_bytes calls below always have at least as
  // many bytes as they copy.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

}  // namespace

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("the public key is not Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail("the public key file is malformed");
  // The key line is 42 bytes: the two-byte algorithm "Ed", an 8-byte key id and the 32-byte
  // Ed25519 key.
  auto key_line = decode_line(lines[1], 2 + 8 + 32);
  if (!key_line || !key_line->starts_with(kLegacyAlgorithm)) return fail("the public key is malformed");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*key_line).substr(2));
  copy_bytes(key.key, std::string_view(*key_line).substr(10));
  return key;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("the signature is not Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature file is malformed");
  }
  // The signature line is 74 bytes (two-byte algorithm, 8-byte key id, 64-byte signature); the
  // global signature line is 64 bytes on its own.
  auto signature_line = decode_line(lines[1], 2 + 8 + 64);
  auto global_line = decode_line(lines[3], 64);
  if (!signature_line || !global_line) return fail("the signature file is malformed");
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  if (algorithm != kHashedAlgorithm && algorithm != kLegacyAlgorithm) return fail("unknown signature algorithm");
  MinisignSignature signature;
  signature.prehashed = algorithm == kHashedAlgorithm;
  copy_bytes(signature.key_id, std::string_view(*signature_line).substr(2));
  copy_bytes(signature.signature, std::string_view(*signature_line).substr(10));
  // The comment is kept as text because the global signature covers it byte for byte.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, *global_line);
  return signature;
}

Status verify_minisign(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (auto started = ready(); !started) return started;
  if (signature.key_id != key.key_id) return fail("the signature was made with another key");

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* signed_bytes = data;
  unsigned long long signed_size = bytes.size();
  if (signature.prehashed) {
    // For "ED" the signed message is the 64-byte BLAKE2b hash of the file, so the whole file is
    // hashed here before verifying.
    crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    signed_bytes = digest.data();
    signed_size = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, signed_size, key.key.data()) != 0) {
    return fail("the file's signature does not verify");
  }

  // The global signature covers the 64 signature bytes followed by the trusted comment, so a
  // changed comment fails here even when the file's signature holds.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment's signature does not verify");
  }
  return {};
}

}  // namespace quarvel
