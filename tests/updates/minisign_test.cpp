// Package verification with keys made here; the signer is the stand-in services'.
#include <gtest/gtest.h>

#include <functional>

#include "common/hashes.hpp"
#include "services/minisign_signer.hpp"
#include "updates/minisign.hpp"
#include "updates/update_signature.hpp"

namespace quarvel {
namespace {

using fake::MinisignKeyPair;
using fake::SignatureForm;

const std::string kPackage = "#!/bin/sh\necho installing\n";

// Base64 of the signature file after `change` has edited the bytes of its signature line.
std::string with_signature_bytes(std::string file, const std::function<void(std::string&)>& change) {
  const auto start = file.find('\n') + 1;
  const auto end = file.find('\n', start);
  std::string bytes = base64_decode(file.substr(start, end - start)).value();
  change(bytes);
  file.replace(start, end - start, base64_encode(bytes));
  return base64_encode(file);
}

// Verifies with the signed version required to equal `version`.
Status verify(const MinisignKeyPair& key, const std::string& signature, const std::string& version = "0.7.0",
              const std::string& bytes = kPackage) {
  const std::string public_key = key.public_key_base64();
  return verify_update_package(bytes, PackageCheck{public_key, signature, version, true});
}

// A 42-byte key line ("Ed", an 8-byte id and a 32-byte key) encodes to 56 Base64 characters inside
// the file, which is Base64-encoded once more.
TEST(UpdateSignature, ConfiguredKeyHasThe152CharacterForm) {
  const std::string configured = MinisignKeyPair::generate().public_key_base64();
  ASSERT_EQ(configured.size(), 152u);
  ASSERT_TRUE(decode_minisign_public_key(configured).has_value());

  // The key file is a comment line and "Ed", an 8-byte key id and a 32-byte key in Base64.
  const std::string file = base64_decode(configured).value();
  const auto key_start = file.find('\n') + 1;
  const std::string comment = file.substr(0, key_start);
  const std::string key_line = base64_decode(file.substr(key_start, file.find('\n', key_start) - key_start)).value();
  auto with_key_line = [&](const std::string& bytes) { return base64_encode(comment + base64_encode(bytes) + "\n"); };
  ASSERT_TRUE(decode_minisign_public_key(with_key_line(key_line)).has_value()) << "rebuilt as it came";
  // Each variant changes one thing: the length of the key line, its algorithm bytes, the comment
  // line, or the outer Base64.
  const std::pair<const char*, std::string> refused[] = {
      {"a byte short", with_key_line(key_line.substr(0, 41))},
      {"a byte more", with_key_line(key_line + "x")},
      {"another algorithm", with_key_line("ED" + key_line.substr(2))},
      {"no comment line", base64_encode(base64_encode(key_line) + "\n")},
      {"not Base64", configured.substr(0, 151) + "!"},
  };
  for (const auto& [what, key] : refused) EXPECT_FALSE(decode_minisign_public_key(key).has_value()) << what;
}

TEST(UpdateSignature, BothFormsVerifyWithTheSignedVersion) {
  const auto key = MinisignKeyPair::generate();
  for (auto form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    // The first version field counts, so a trailing "version:9.9.9" is ignored.
    EXPECT_TRUE(verify(key, key.sign(kPackage, "timestamp:1\tversion:0.7.0", form)));
    EXPECT_TRUE(verify(key, key.sign(kPackage, "timestamp:1\tversion:v0.7.0\tversion:9.9.9", form)))
        << "the first version field counts, \"v\" dropped";
    // A single byte added to the package fails both forms.
    EXPECT_FALSE(verify(key, key.sign(kPackage, "timestamp:1\tversion:0.7.0", form), "0.7.0", kPackage + " "));
  }
}

TEST(UpdateSignature, RefusesWhatAReleaseSignatureIsNot) {
  const auto key = MinisignKeyPair::generate();
  const auto other = MinisignKeyPair::generate();
  const std::string good_file = key.signature_file(kPackage, "timestamp:1\tversion:0.7.0");
  // Replaces the first occurrence of `from` in an otherwise valid file. Used on the trusted
  // comment, which the global signature covers.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string file = good_file;
    file.replace(file.find(from), from.size(), to);
    return base64_encode(file);
  };
  // The key line of another key with this key's id: only the signatures can tell.
  auto other_key_file = base64_decode(other.public_key_base64()).value();
  auto own_key_file = base64_decode(key.public_key_base64()).value();
  // The 56 Base64 characters after the comment line are the key line. Its decoded bytes 2 to 9 are
  // the key id.
  const auto key_line = [](const std::string& file) { return file.substr(file.find('\n') + 1, 56); };
  auto other_line = base64_decode(key_line(other_key_file)).value();
  auto own_line = base64_decode(key_line(own_key_file)).value();
  // Copies this key's id into the other key's line, so the ids agree while the key bytes differ.
  other_line.replace(2, 8, own_line.substr(2, 8));
  std::string forged_key_file = own_key_file;
  forged_key_file.replace(forged_key_file.find('\n') + 1, 56, base64_encode(other_line));

  struct Row {
    const char* what;
    Status result;
  };
  const std::vector<Row> rows = {
      {"another key", verify(key, other.sign(kPackage, "version:0.7.0"))},
      {"a tampered trusted comment", verify(key, edited("version:0.7.0", "version:0.7.1"))},
      {"another signed version", verify(key, key.sign(kPackage, "version:0.7.1"))},
      {"no signed version", verify(key, key.sign(kPackage, "timestamp:1\tfile:x"))},
      {"a version field not at a field start", verify(key, key.sign(kPackage, "xversion:0.7.0"))},
      {"non-semantic versions compare as text", verify(key, key.sign(kPackage, "version:release-7"), "release-8")},
      {"a signature file of three lines",
       verify(key, base64_encode(good_file.substr(0, good_file.rfind('\n', good_file.size() - 2) + 1)))},
      {"an unknown algorithm",
       verify(key, with_signature_bytes(good_file, [](std::string& bytes) { bytes.replace(0, 2, "EX"); }))},
      {"not Base64", verify(key, "@@@")},
      {"a key with the right id but other key bytes",
       verify_update_package(kPackage, PackageCheck{base64_encode(forged_key_file), base64_encode(good_file), "0.7.0", true})},
      {"an empty key", verify_update_package(kPackage, PackageCheck{"", base64_encode(good_file), "0.7.0", true})},
  };
  for (const auto& row : rows) EXPECT_FALSE(row.result) << row.what;

  // A non-semantic version passes when it matches as text exactly.
  EXPECT_TRUE(verify(key, key.sign(kPackage, "version:release-7"), "release-7"));
  // With the version check off, a trusted comment that carries no version still verifies.
  EXPECT_TRUE(verify_update_package(kPackage, PackageCheck{key.public_key_base64(), key.sign(kPackage, "no version"),
                                                           "0.7.0", false}))
      << "the signed version is only checked when required";
}

TEST(UpdateSignature, KeyIdsMustMatch) {
  const auto key = MinisignKeyPair::generate();
  const std::string file = key.signature_file(kPackage, "version:0.7.0");
  // The id is covered by neither signature, so only the comparison can catch it.
  EXPECT_FALSE(verify(key, with_signature_bytes(file, [](std::string& bytes) { bytes[2] = static_cast<char>(bytes[2] ^ 1); })));
  // The same decode and re-encode with no edit still verifies, so only the id change causes the
  // refusal above.
  EXPECT_TRUE(verify(key, with_signature_bytes(file, [](std::string&) {})));
}

}  // namespace
}  // namespace quarvel
