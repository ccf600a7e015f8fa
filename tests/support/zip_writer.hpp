#pragma once
// ZIP archives written with libzip, for tests and benchmarks that need Office packages.
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::test {

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool stored = false;     // else deflated
  bool encrypted = false;  // AES-256 with a password
};

// The archive libzip writes for the entries, with the comment after its end record. Empty, with
// libzip's reason on standard error, when libzip refused.
std::string zip_of(const std::vector<ZipEntry>& entries, std::string_view comment = "");

}  // namespace quarvel::test
