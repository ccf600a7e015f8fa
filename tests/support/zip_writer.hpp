#pragma once
// ZIP archives written with libzip, for tests and benchmarks that need Office packages, and
// archives laid out byte by byte for what libzip will not write.
#include <cstddef>
#include <cstdint>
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

// A member written here rather than by libzip: its directory entry may carry a comment of any
// bytes, and its local header may leave the CRC and sizes to a data descriptor.
struct ZipMember {
  std::string name;
  std::string bytes;        // the part as read back
  bool stored = false;      // else raw deflate
  std::string comment{};    // the directory entry's
  bool descriptor = false;  // CRC and sizes zero in the local header, then in a signed descriptor after the data
};

// The member's local header, its data and its descriptor, if any.
std::string local_record_of(const ZipMember& member);
// The member's directory entry, naming a local header at `offset`.
std::string directory_entry_of(const ZipMember& member, std::uint32_t offset);
// An end record of a single-disk archive.
std::string end_record_of(std::uint16_t entries, std::uint32_t directory_size, std::uint32_t directory_offset,
                          std::uint16_t comment_length);

// An archive of the members' local records, their directory and its end record, with no comment,
// and where each record starts.
struct ZipLayout {
  std::string bytes;
  std::vector<std::size_t> local_headers;
  std::vector<std::size_t> directory_entries;
  std::size_t end_record = 0;
};
ZipLayout zip_laid_out(const std::vector<ZipMember>& members);

// The raw deflate stream of the bytes (no zlib header), and their CRC-32.
std::string deflated(std::string_view bytes);
std::uint32_t crc32_of(std::string_view bytes);

}  // namespace quarvel::test
