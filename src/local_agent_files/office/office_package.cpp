#include "local_agent_files/office/office_package.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "local_agent_files/office/office_texts.hpp"

namespace quarvel {
namespace {

inline constexpr std::string_view kEndRecordSignature = "PK\x05\x06";
inline constexpr std::string_view kDirectoryEntrySignature = "PK\x01\x02";
inline constexpr std::string_view kLocalHeaderSignature = "PK\x03\x04";
inline constexpr std::size_t kEndRecordBytes = 22;
inline constexpr std::size_t kDirectoryEntryBytes = 46;
inline constexpr std::size_t kLocalHeaderBytes = 30;
// A 32-bit size or offset of this value says that the real one is in a ZIP64 extra field.
inline constexpr std::uint32_t kZip64Placeholder = 0xFFFFFFFF;
inline constexpr std::uint16_t kEncrypted = 1U << 0;
inline constexpr std::uint16_t kDataDescriptor = 1U << 3;
inline constexpr std::uint16_t kStrongEncryption = 1U << 6;
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
inline constexpr std::size_t kInflateChunk = 65'536;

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

struct EndRecord {
  std::size_t position = 0;
  std::size_t directory = 0;  // where the directory starts; it ends at `position`
  std::size_t total = 0;
};

// The one end record of a single-disk archive that ends the file, whose directory sits right
// before it: no bytes in front of the archive, no gap, no ZIP64. Where the signature turns up
// more than once, the file's record is the first that could end the file; one before it is
// data (a stored zip, a picture), but one after it lies in its comment, where a second archive
// could hide: readers that search from the end would read that one, so the file is refused.
Result<EndRecord> check_end_record(std::string_view bytes) {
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
  return EndRecord{*position, little_endian(record, 16, 4), total};
}

// A local header's fields, at their offsets in the header; a directory entry holds the same
// fields 2 bytes further on.
struct LocalField {
  std::size_t at;
  std::size_t width;
};
inline constexpr LocalField kVersionNeeded{4, 2};
inline constexpr LocalField kFlags{6, 2};
inline constexpr LocalField kMethod{8, 2};
inline constexpr LocalField kTimeAndDate{10, 4};
inline constexpr LocalField kCrc{14, 4};
inline constexpr LocalField kCompressedSize{18, 4};
inline constexpr LocalField kSize{22, 4};
inline constexpr std::size_t kDirectoryShift = 2;

std::uint32_t local_field(std::string_view header, LocalField field) {
  return little_endian(header, field.at, field.width);
}
std::uint32_t entry_field(std::string_view entry, LocalField field) {
  return little_endian(entry, field.at + kDirectoryShift, field.width);
}

// Whether the local header tells what its directory entry tells, as libzip's consistency check
// asks: the same method, time and name, a version needed no higher, and the same CRC and sizes
// unless a data descriptor carries them and the header leaves them all zero.
bool agrees(std::string_view local, std::string_view local_name, std::string_view entry, std::string_view name) {
  if (local_field(local, kVersionNeeded) > entry_field(entry, kVersionNeeded)) return false;
  for (const LocalField field : {kMethod, kTimeAndDate}) {
    if (local_field(local, field) != entry_field(entry, field)) return false;
  }
  if (local_name != name) return false;
  bool same = true;
  bool zero = true;
  for (const LocalField field : {kCrc, kCompressedSize, kSize}) {
    same = same && local_field(local, field) == entry_field(entry, field);
    zero = zero && local_field(local, field) == 0;
  }
  return same || ((local_field(local, kFlags) & kDataDescriptor) != 0 && zero);
}

struct LocalRecord {
  std::size_t data_at = 0;
  std::uint16_t flags = 0;
};

// The local record a directory entry names, checked against the entry. The header and the data
// must lie before the directory; no ZIP64, so the 32-bit sizes and offset are the real ones.
Result<LocalRecord> local_record(std::string_view bytes, std::string_view entry, std::string_view name,
                                 std::size_t directory) {
  const std::uint32_t offset = little_endian(entry, 42, 4);
  const std::uint32_t compressed = entry_field(entry, kCompressedSize);
  if (offset == kZip64Placeholder || compressed == kZip64Placeholder || entry_field(entry, kSize) == kZip64Placeholder) {
    return corrupt();
  }
  if (offset > directory || directory - offset < kLocalHeaderBytes) return corrupt();
  const std::string_view local = bytes.substr(offset, kLocalHeaderBytes);
  if (!local.starts_with(kLocalHeaderSignature)) return corrupt();
  const std::size_t name_bytes = little_endian(local, 26, 2);
  const std::size_t data_at = offset + kLocalHeaderBytes + name_bytes + little_endian(local, 28, 2);
  if (data_at > directory || directory - data_at < compressed) return corrupt();
  if (!agrees(local, bytes.substr(offset + kLocalHeaderBytes, name_bytes), entry, name)) return corrupt();
  return LocalRecord{data_at, static_cast<std::uint16_t>(local_field(local, kFlags))};
}

struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// The raw deflate stream `data`, inflated to its end and not one byte past the limit. The
// stream must fill `data` exactly: one that stops short, or ends with bytes to spare, is
// corrupt.
Result<std::string> inflate_part(std::string_view data, std::size_t declared) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return corrupt();
  const std::unique_ptr<z_stream, InflateEnd> end(&stream);
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  // Room for the declared size and one byte more, so an over-long part shows at once; one
  // byte past the limit tells an over-long part from one that fits.
  std::string out(std::min(declared, kMaxOfficePartBytes) + 1, '\0');
  for (;;) {
    if (stream.total_out == out.size()) {
      if (out.size() > kMaxOfficePartBytes) return over_limit();
      out.resize(std::min(out.size() + kInflateChunk, kMaxOfficePartBytes + 1));
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) break;
    // With room to write, anything else is a damaged stream or one that ran out of input.
    if (status != Z_OK) return corrupt();
  }
  if (stream.avail_in != 0) return corrupt();
  out.resize(stream.total_out);
  return out;
}

}  // namespace

Result<OfficePackage> OfficePackage::open(std::string_view bytes) {
  if (bytes.size() > kMaxOfficeFileBytes) return over_limit();
  auto end = check_end_record(bytes);
  if (!end) return std::unexpected(end.error());

  // Exactly `total` entries, filling the directory to the end record.
  OfficePackage package(bytes);
  package.members_.reserve(end->total);
  std::vector<std::pair<std::size_t, std::size_t>> records;  // each member's local header and data end
  records.reserve(end->total);
  std::size_t at = end->directory;
  for (std::size_t i = 0; i < end->total; ++i) {
    if (end->position - at < kDirectoryEntryBytes) return corrupt();
    const std::string_view entry = bytes.substr(at, kDirectoryEntryBytes);
    if (!entry.starts_with(kDirectoryEntrySignature)) return corrupt();
    const std::size_t name_bytes = little_endian(entry, 28, 2);
    const std::size_t entry_bytes =
        kDirectoryEntryBytes + name_bytes + little_endian(entry, 30, 2) + little_endian(entry, 32, 2);
    if (end->position - at < entry_bytes) return corrupt();
    const std::string_view name = bytes.substr(at + kDirectoryEntryBytes, name_bytes);

    auto local = local_record(bytes, entry, name, end->directory);
    if (!local) return std::unexpected(local.error());
    const Member member{static_cast<std::uint16_t>(entry_field(entry, kFlags) | local->flags),
                        static_cast<std::uint16_t>(entry_field(entry, kMethod)),
                        entry_field(entry, kCrc),
                        entry_field(entry, kCompressedSize),
                        entry_field(entry, kSize),
                        local->data_at};
    // libzip's consistency check refuses two entries of one name too.
    if (!package.members_.emplace(name, member).second) return corrupt();
    records.emplace_back(little_endian(entry, 42, 4), member.data_at + member.compressed_size);
    at += entry_bytes;
  }
  if (at != end->position) return corrupt();

  // No member's record starts inside another's: each byte of data belongs to one member.
  std::sort(records.begin(), records.end());
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].first < records[i - 1].second) return corrupt();
  }
  return package;
}

bool OfficePackage::has_part(std::string_view name) const { return members_.contains(name); }

Result<std::string> read_zip_part(const OfficePackage& package, std::string_view name) {
  const auto found = package.members_.find(name);
  if (found == package.members_.end()) return corrupt();
  const OfficePackage::Member& member = found->second;
  if ((member.flags & (kEncrypted | kStrongEncryption)) != 0) return corrupt();
  if (member.method != kStored && member.method != kDeflated) return corrupt();
  if (member.size > kMaxOfficePartBytes) return over_limit();

  const std::string_view data = package.bytes_.substr(member.data_at, member.compressed_size);
  std::string bytes;
  if (member.method == kStored) {
    // A stored part is its data, however long the entry says the part is.
    if (data.size() > kMaxOfficePartBytes) return over_limit();
    bytes.assign(data);
  } else {
    auto inflated = inflate_part(data, member.size);
    if (!inflated) return std::unexpected(inflated.error());
    bytes = std::move(*inflated);
  }
  if (bytes.size() != member.size) return corrupt();
  if (crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) != member.crc) return corrupt();
  return bytes;
}

}  // namespace quarvel
