/*
 * Reads a file the user picked for import in three checks: the extension is matched first, without
 * opening the file; then at most one byte past the 2 MiB limit is read, so an oversized file is
 * refused without being read whole; then the bytes must be valid UTF-8. The title is the name's
 * stem cut to 100 characters, or a fixed text when the stem is not UTF-8. Refusals give the page's
 * fixed texts; open and read failures give the system's error text.
 */
#include "local_workspace/imported_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "common/file_ops.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxImportBytes = 2'097'152;
constexpr std::size_t kMaxImportTitleChars = 100;
constexpr std::string_view kNotTextFile = "请选择 TXT 或 Markdown 资料";
constexpr std::string_view kImportTooLarge = "资料超过 2 MiB，请拆分后导入";
constexpr std::string_view kNotUtf8 = "请选择 UTF-8 编码的文字资料";
constexpr std::string_view kImportedTitle = "导入的资料";

// Lower-cases an extension as Unicode does for the letters that matter here: ASCII, and
// the Kelvin sign, whose lower case is "k".
std::string lower_extension(std::string_view extension) {
  std::string lower;
  for (std::size_t pos = 0; pos < extension.size();) {
    const std::size_t start = pos;
    // Characters other than A to Z and the Kelvin sign keep their original bytes, from start to
    // where next_char moved pos, so "MARKDOWN" spelt with a Kelvin sign for K still becomes
    // "markdown".
    const char32_t c = next_char(extension, pos);
    if (c >= U'A' && c <= U'Z') lower += static_cast<char>(c - U'A' + U'a');
    else if (c == U'\u212A') lower += 'k';
    else lower.append(extension.substr(start, pos - start));
  }
  return lower;
}

bool is_text_file_name(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // Fewer than two bytes means there is no extension or only a bare "." as in "notes."; invalid
  // UTF-8 is refused before next_char has to decode it.
  if (extension.size() < 2 || !is_valid_utf8(extension)) return false;
  const std::string lower = lower_extension(std::string_view(extension).substr(1));
  return lower == "txt" || lower == "md" || lower == "markdown";
}

// At most limit + 1 bytes of the file, so an oversized one is never read whole.
Result<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text("open", path.string(), errno));
  // The buffer holds limit + 1 bytes and reading stops once it is full: a file of exactly
  // 2,097,152 bytes comes back whole, a longer one as 2,097,153 bytes, which the caller refuses.
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return fail(system_error_text("read", path.string(), error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

std::string imported_title(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  if (!is_valid_utf8(stem)) return std::string(kImportedTitle);
  return std::string(prefix_chars(stem, kMaxImportTitleChars));
}

}  // namespace

Result<ImportedFile> read_imported_file(const std::filesystem::path& path) {
  if (!is_text_file_name(path)) return fail(std::string(kNotTextFile));
  auto bytes = read_head(path, kMaxImportBytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxImportBytes) return fail(std::string(kImportTooLarge));
  if (!is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return ImportedFile{imported_title(path), std::move(*bytes)};
}

}  // namespace quarvel
