// quarvel-update-signer: makes a release folder for the stand-in update host.
//   quarvel-update-signer FOLDER VERSION PACKAGE [--legacy]
// Signs PACKAGE with a fresh key, copies it into FOLDER beside a "latest.json" that
// offers VERSION, and prints the public key for QUARVEL_UPDATE_PUBKEY. Then:
//   QUARVEL_FAKE_UPDATE_DIR=FOLDER build/tools/services/quarvel-services
//   QUARVEL_UPDATE_BASE=http://127.0.0.1:PORT/ QUARVEL_UPDATE_PUBKEY=KEY build/tools/quarvel-command-host
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.hpp"
#include "updates/update_target.hpp"
#include "services/minisign_signer.hpp"

namespace {

// Formats the current UTC time to whole seconds with a trailing Z; the twenty characters fit the
// 32-byte buffer.
std::string utc_now_rfc3339() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Truncates any existing file and writes the bytes unchanged; the stream's state makes it return
// false when either opening or writing failed.
bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  // The flag is recognised only as the fifth argument; any other fifth argument leaves legacy
  // false, so the check below prints the usage.
  const bool legacy = argc == 5 && std::string(argv[4]) == "--legacy";
  if (argc != 4 && !legacy) {
    std::fputs("usage: quarvel-update-signer FOLDER VERSION PACKAGE [--legacy]\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string version = argv[2];
  const std::filesystem::path package_path = argv[3];
  std::ifstream package_file(package_path, std::ios::binary);
  if (!package_file) {
    std::fprintf(stderr, "quarvel-update-signer: cannot read %s\n", package_path.c_str());
    return 1;
  }
  // Reads the whole package as raw bytes; the extra parentheses keep this from parsing as a
  // function declaration.
  const std::string package((std::istreambuf_iterator<char>(package_file)), std::istreambuf_iterator<char>());
  const std::string name = package_path.filename().string();

  // A new key pair is made on each run, so the printed public key verifies only the signature
  // written by this run.
  const auto key = quarvel::fake::MinisignKeyPair::generate();
  const auto form = legacy ? quarvel::fake::SignatureForm::legacy : quarvel::fake::SignatureForm::prehashed;
  const std::string platform(quarvel::kUpdateTarget);
  // The "{{base}}" placeholder is stored as literal text in the url; the signature covers the
  // package bytes together with a trusted comment built from its file name and version.
  const quarvel::Json manifest{
      {"version", version},
      {"notes", "Stand-in release " + version},
      {"pub_date", utc_now_rfc3339()},
      {"platforms",
       {{platform,
         {{"url", "{{base}}" + platform + "/" + name},
          {"signature", key.sign(package, quarvel::fake::release_trusted_comment(name, version), form)}}}}}};

  // Errors come back through the error code instead of an exception, and a folder that already
  // exists is not an error.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Short-circuiting writes latest.json only after the package was written successfully.
  if (error || !write_file(folder / name, package) || !write_file(folder / "latest.json", quarvel::write_json(manifest))) {
    std::fprintf(stderr, "quarvel-update-signer: cannot write into %s\n", folder.c_str());
    return 1;
  }
  // std::endl flushes, so a caller reading the output gets the key line straight away.
  std::cout << key.public_key_base64() << std::endl;
  return 0;
}
