/*
 * Builds minisign-style keys and signatures on libsodium's Ed25519. generate() makes a key pair
 * and a random 8-byte key id. public_key_base64() wraps the id and public key in a two-line key
 * file. signature_file() signs the bytes, either directly or through a BLAKE2b digest, then signs
 * that signature joined to the trusted comment to get the global signature. sign() and
 * release_trusted_comment() supply the base64 form and the comment text that a manifest carries.
 */
#include "services/minisign_signer.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/hashes.hpp"

namespace quarvel::fake {
namespace {

// Views a fixed-size byte array as raw chars, so the bytes can be appended to a std::string as
// they are.
template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& array) {
  return std::string_view(reinterpret_cast<const char*>(array.data()), N);
}

// minisign shows the key id as the hex of a little-endian 64-bit number.
std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  std::string hex;
  char digits[3];
  // Runs from the last byte to the first, so an id stored least significant first prints most
  // significant first: {0x01, 0, 0, 0, 0, 0, 0, 0xAB} gives "AB00000000000001".
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    hex += digits;
  }
  return hex;
}

}  // namespace

MinisignKeyPair MinisignKeyPair::generate() {
  // Every later key and random call needs sodium_init to have succeeded; there is no error return
  // for a generated pair, so a failure aborts.
  if (sodium_init() < 0) std::abort();
  MinisignKeyPair pair;
  crypto_sign_keypair(pair.public_key_.data(), pair.secret_key_.data());
  // The key id is random bytes, not derived from the key, so two generated pairs almost surely
  // have different ids.
  randombytes_buf(pair.key_id_.data(), pair.key_id_.size());
  return pair;
}

std::string MinisignKeyPair::public_key_base64() const {
  // The key line is "Ed", the 8-byte id and the 32-byte public key: 42 bytes before base64.
  std::string key_line = "Ed";
  key_line += bytes_of(key_id_);
  key_line += bytes_of(public_key_);
  const std::string file =
      "untrusted comment: minisign public key " + key_id_hex(key_id_) + "\n" + base64_encode(key_line) + "\n";
  // The whole text file is base64-encoded once more, so the result is base64 of text that itself
  // holds a base64 line.
  return base64_encode(file);
}

std::string MinisignKeyPair::signature_file(std::string_view bytes, std::string_view trusted_comment,
                                            SignatureForm form) const {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::array<unsigned char, 64> signature{};
  if (form == SignatureForm::prehashed) {
    // The prehashed form signs a 64-byte unkeyed BLAKE2b digest of the file instead of the file
    // itself.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, data, bytes.size(), secret_key_.data());
  }
  // The tag tells a verifier which of the two inputs was signed, so it must match the branch taken
  // above.
  std::string signature_line = form == SignatureForm::prehashed ? "ED" : "Ed";
  signature_line += bytes_of(key_id_);
  signature_line += bytes_of(signature);

  // The global signature covers the 64-byte file signature followed by the trusted comment, which
  // ties that comment to this signature.
  std::string global_input(bytes_of(signature));
  global_input += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());

  return "untrusted comment: signature from quarvel stand-in secret key\n" + base64_encode(signature_line) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(bytes_of(global)) + "\n";
}

std::string MinisignKeyPair::sign(std::string_view bytes, std::string_view trusted_comment, SignatureForm form) const {
  return base64_encode(signature_file(bytes, trusted_comment, form));
}

std::string release_trusted_comment(std::string_view file_name, std::string_view version) {
  // Whole seconds since the epoch from the system clock, so calls made in different seconds give
  // different comments.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "timestamp:" + std::to_string(seconds) + "\tfile:" + std::string(file_name) + "\tversion:" +
         std::string(version);
}

}  // namespace quarvel::fake
