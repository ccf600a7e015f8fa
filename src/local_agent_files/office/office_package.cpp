#include "local_agent_files/office/office_package.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "local_agent_files/office/office_texts.hpp"

namespace quarvel {
namespace {

inline constexpr std::string_view kEndRecordSignature = "PK\x05\x06";
inline constexpr std::size_t kEndRecordBytes = 22;
inline constexpr std::size_t kReadChunk = 65'536;

std::unexpected<std::string> corrupt() { return fail(std::string(office_text::kCorrupt)); }
std::unexpected<std::string> over_limit() { return fail(std::string(office_text::kOverLimit)); }

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the directory an end record announces ends: its offset plus its size.
std::uint64_t directory_end(std::string_view record) {
  return std::uint64_t{little_endian(record, 16, 4)} + std::uint64_t{little_endian(record, 12, 4)};
}

// Whether the record at `position` could be the file's own end record: its comment ends the
// file and its directory fits before it. The signature also turns up as data, in a stored zip
// (a chart's workbook), a picture or a comment, where it is neither.
bool could_end_file(std::string_view bytes, std::size_t position) {
  if (bytes.size() - position < kEndRecordBytes) return false;
  const std::string_view record = bytes.substr(position);
  if (kEndRecordBytes + little_endian(record, 20, 2) != record.size()) return false;
  return directory_end(record) <= position;
}

// The one end record of a single-disk archive that ends the file, whose directory sits right
// before it: no bytes in front of the archive, no gap, no ZIP64. Where the signature turns up
// more than once, the file's record is the first that could end the file; one before it is
// data (a stored zip, a picture), but one after it lies in its comment, where a second archive
// could hide: readers that search from the end would read that one, so the file is refused.
// Returns the record's entry count.
Result<std::size_t> check_end_record(std::string_view bytes) {
  const std::size_t window_start = bytes.size() > kEndRecordWindow ? bytes.size() - kEndRecordWindow : 0;
  std::vector<std::size_t> found;
  for (std::size_t at = bytes.find(kEndRecordSignature, window_start); at != std::string_view::npos;
       at = bytes.find(kEndRecordSignature, at + 1)) {
    found.push_back(at);
  }
  std::optional<std::size_t> position;
  if (found.size() == 1) {
    position = found.front();
  } else {
    const auto first = std::find_if(found.begin(), found.end(), [&](std::size_t at) { return could_end_file(bytes, at); });
    if (first != found.end()) position = *first;
  }
  if (position && found.back() != *position) return corrupt();
  if (!position || bytes.size() - *position < kEndRecordBytes) return corrupt();

  const std::string_view record = bytes.substr(*position);
  if (little_endian(record, 4, 2) != 0 || little_endian(record, 6, 2) != 0) return corrupt();
  const std::size_t total = little_endian(record, 10, 2);
  if (total > kMaxOfficeEntries) return over_limit();
  if (kEndRecordBytes + little_endian(record, 20, 2) != record.size()) return corrupt();
  if (little_endian(record, 8, 2) != total) return corrupt();
  if (directory_end(record) != *position) return corrupt();
  return total;
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

Result<OfficePackage> OfficePackage::open(std::string_view bytes) {
  if (bytes.size() > kMaxOfficeFileBytes) return over_limit();
  auto entries = check_end_record(bytes);
  if (!entries) return std::unexpected(entries.error());

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return corrupt();
  }
  // The consistency check compares every local header with its directory entry.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return corrupt();
  }
  OfficePackage package(archive);
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(*entries)) return corrupt();
  return package;
}

bool OfficePackage::has_part(std::string_view name) const {
  return zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

Result<std::string> read_zip_part(const OfficePackage& package, std::string_view name) {
  zip_t* archive = package.archive_.get();
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return corrupt();
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    return corrupt();
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return corrupt();
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return corrupt();
  if (stat.size > kMaxOfficePartBytes) return over_limit();

  // One byte past the limit tells an over-long part from one that fits.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(stat.size));
  while (bytes.size() <= kMaxOfficePartBytes) {
    const std::size_t had = bytes.size();
    const std::size_t want = std::min(kReadChunk, kMaxOfficePartBytes + 1 - had);
    bytes.resize(had + want);
    const zip_int64_t got = zip_fread(file.get(), bytes.data() + had, want);
    if (got < 0) return corrupt();
    bytes.resize(had + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (bytes.size() > kMaxOfficePartBytes) return over_limit();
  if (bytes.size() != stat.size) return corrupt();
  return bytes;
}

}  // namespace quarvel
