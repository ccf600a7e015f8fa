#pragma once
// Signs files in the minisign format with a fresh libsodium key, as a release would be
// signed: for tests and for trying updates against the stand-in update host.
#include <array>
#include <string>
#include <string_view>

namespace quarvel::fake {

enum class SignatureForm {
  prehashed,  // "ED": Ed25519 over the BLAKE2b-512 hash of the file
  legacy,     // "Ed": Ed25519 over the file itself
};

class MinisignKeyPair {
 public:
  static MinisignKeyPair generate();

  // Base64 of the two-line public-key file: the form the updater is configured with.
  std::string public_key_base64() const;

  // The four-line signature file.
  std::string signature_file(std::string_view bytes, std::string_view trusted_comment,
                             SignatureForm form = SignatureForm::prehashed) const;
  // Base64 of the signature file, as a manifest carries it.
  std::string sign(std::string_view bytes, std::string_view trusted_comment,
                   SignatureForm form = SignatureForm::prehashed) const;

 private:
  MinisignKeyPair() = default;

  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

// "timestamp:SECONDS\tfile:NAME\tversion:VERSION", the trusted comment of a release.
std::string release_trusted_comment(std::string_view file_name, std::string_view version);

}  // namespace quarvel::fake
