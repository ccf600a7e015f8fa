/*
 * Makes ZIP archives in two ways. zip_of has libzip write the entries to a file in a fresh
 * temporary folder, reads the file back and removes the folder. The hand-laid path computes each
 * member's stored data, method and CRC in packed, and writes the fields both headers share through
 * append_common_fields. zip_laid_out then joins the local records, the directory entries pointing
 * back at them and the end record, noting where each begins. Every number is written
 * little-endian.
 */
#include "support/zip_writer.hpp"

#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarvel::test {
namespace {

// Prints libzip's reason, drops the unwritten archive and returns the empty string that zip_of
// hands back as its failure.
std::string refused(zip_t* archive, const char* step) {
  std::fprintf(stderr, "zip_of: %s: %s\n", step, zip_strerror(archive));
  zip_discard(archive);
  return {};
}

// Low byte first: 0x1234 becomes 0x34 then 0x12; bits above the low 16 are dropped.
void append_u16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void append_u32(std::string& out, std::uint32_t value) {
  append_u16(out, value & 0xFFFF);
  append_u16(out, value >> 16);
}

// Stops one short of 0xFFFFFFFF, which ZIP reserves to mean the real value sits in a Zip64 field,
// and these writers add no such field.
std::uint32_t size32(std::size_t size) {
  if (size > 0xFFFFFFFE) throw std::length_error("zip member too large");
  return static_cast<std::uint32_t>(size);
}

// The member's data as stored, and the fields its two headers share from "version needed" to
// the name's length.
struct Packed {
  std::string data;
  std::uint16_t method;
  std::uint32_t crc;
};

// The CRC is taken of the original bytes whatever the method; method 8 is deflate and 0 is stored.
Packed packed(const ZipMember& member) {
  return {member.stored ? member.bytes : deflated(member.bytes), static_cast<std::uint16_t>(member.stored ? 0 : 8),
          crc32_of(member.bytes)};
}

// Version needed, flags, method, time and date, CRC and sizes.
void append_common_fields(std::string& out, const ZipMember& member, const Packed& data, bool local) {
  append_u16(out, 20);
  // Bit 3 says a data descriptor follows the data; bit 11 says the name is UTF-8.
  append_u16(out, (member.descriptor ? 1U << 3 : 0) | 1U << 11);
  append_u16(out, data.method);
  append_u16(out, 0x6000);  // 12:00:00
  append_u16(out, 0x5A21);  // 2025-01-01
  // Only the local header of a descriptor member carries zeros; its directory entry always carries
  // the real CRC and sizes.
  const bool zero = local && member.descriptor;
  append_u32(out, zero ? 0 : data.crc);
  // The compressed size comes first, then the size of the bytes as read back.
  append_u32(out, zero ? 0 : size32(data.data.size()));
  append_u32(out, zero ? 0 : size32(member.bytes.size()));
}

}  // namespace

std::string deflated(std::string_view bytes) {
  z_stream stream{};
  // Negative window bits give a raw deflate stream with no zlib header or trailer, which is the
  // form a ZIP member holds.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound sizes the buffer for the whole output, so a single Z_FINISH call can end the
  // stream; the string is then cut to total_out.
  std::string out(deflateBound(&stream, size32(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = size32(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = size32(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // deflateEnd runs before the check, so zlib's state is freed on failure too.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string local_record_of(const ZipMember& member) {
  const Packed data = packed(member);
  std::string out("PK\x03\x04", 4);
  append_common_fields(out, member, data, true);
  append_u16(out, size32(member.name.size()));
  append_u16(out, 0);
  out += member.name;
  out += data.data;
  // After its signature, the descriptor repeats the values the local header left at zero.
  if (member.descriptor) {
    out += std::string("PK\x07\x08", 4);
    append_u32(out, data.crc);
    append_u32(out, size32(data.data.size()));
    append_u32(out, size32(member.bytes.size()));
  }
  return out;
}

std::string directory_entry_of(const ZipMember& member, std::uint32_t offset) {
  const Packed data = packed(member);
  std::string out("PK\x01\x02", 4);
  append_u16(out, 0x031E);  // made by version 3.0 on Unix
  append_common_fields(out, member, data, false);
  append_u16(out, size32(member.name.size()));
  append_u16(out, 0);
  append_u16(out, size32(member.comment.size()));
  append_u16(out, 0);            // disk
  append_u16(out, 0);            // internal attributes
  // External attributes hold the Unix mode in their high 16 bits.
  append_u32(out, 0100644U << 16);  // a regular file, rw-r--r--
  append_u32(out, offset);
  return out + member.name + member.comment;
}

std::string end_record_of(std::uint16_t entries, std::uint32_t directory_size, std::uint32_t directory_offset,
                          std::uint16_t comment_length) {
  std::string out("PK\x05\x06", 4);
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, entries);
  append_u16(out, entries);
  append_u32(out, directory_size);
  append_u32(out, directory_offset);
  // Only the comment's length is written; a caller that sets a length appends the comment bytes
  // itself.
  append_u16(out, comment_length);
  return out;
}

ZipLayout zip_laid_out(const std::vector<ZipMember>& members) {
  ZipLayout layout;
  for (const auto& member : members) {
    layout.local_headers.push_back(layout.bytes.size());
    layout.bytes += local_record_of(member);
  }
  // For example, local records of 40 and 50 bytes start at 0 and 40, the directory starts at 90,
  // and its size is end_record minus 90.
  const std::size_t directory = layout.bytes.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    layout.directory_entries.push_back(layout.bytes.size());
    layout.bytes += directory_entry_of(members[i], size32(layout.local_headers[i]));
  }
  layout.end_record = layout.bytes.size();
  layout.bytes += end_record_of(static_cast<std::uint16_t>(members.size()), size32(layout.end_record - directory),
                                size32(directory), 0);
  return layout;
}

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
    // With a zero free flag, libzip neither copies nor frees the entry's bytes and reads them at
    // zip_close, so they must stay valid until then, as the caller's vector does.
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
  // libzip writes the file only here; on failure the archive is still open, and refused discards
  // it.
  if (zip_close(archive) != 0) return refused(archive, "zip_close");
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return bytes;
}

}  // namespace quarvel::test
