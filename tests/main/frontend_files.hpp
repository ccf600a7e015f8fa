#pragma once
// Reading a front-end folder the way a test expects the generator to see it.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "support/test_files.hpp"

namespace quarvel::test {

// "/"-prefixed relative path → file, for every file below the folder.
inline std::map<std::string, std::filesystem::path> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files["/" + entry.path().lexically_relative(root).generic_string()] = entry.path();
  }
  return files;
}

// "'sha256-<base64>'" of the bytes.
inline std::string sha256_source(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) + "'";
}

}  // namespace quarvel::test
