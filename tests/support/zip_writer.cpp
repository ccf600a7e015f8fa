#include "support/zip_writer.hpp"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quarvel::test {
namespace {

std::string refused(zip_t* archive, const char* step) {
  std::fprintf(stderr, "zip_of: %s: %s\n", step, zip_strerror(archive));
  zip_discard(archive);
  return {};
}

}  // namespace

std::string zip_of(const std::vector<ZipEntry>& entries, std::string_view comment) {
  // A fresh file of our own: libzip writes an archive to a path.
  std::string folder_template = (std::filesystem::temp_directory_path() / "quarvel-zip-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) return {};
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path path = folder / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::fprintf(stderr, "zip_of: zip_open failed: %d\n", error);
    return {};
  }
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) return refused(archive, "zip_file_add");
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
      return refused(archive, "zip_set_file_compression");
    }
    if (entry.encrypted && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "secret") != 0) {
      return refused(archive, "zip_file_set_encryption");
    }
  }
  if (!comment.empty() &&
      zip_set_archive_comment(archive, comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0) {
    return refused(archive, "zip_set_archive_comment");
  }
  if (zip_close(archive) != 0) return refused(archive, "zip_close");
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return bytes;
}

}  // namespace quarvel::test
