// An Office file's ZIP package from hostile bytes: the end record, the directory walked from it
// and each member's local header, the entry count, exact part names, encrypted entries, and
// parts bounded both as declared and as inflated.
#include "local_agent_files/office/office_package.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_agent_files/office/office_page_text.hpp"
#include "local_agent_files/office_fixtures.hpp"
#include "local_agent_files/read_outcome.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;
using namespace std::string_literals;
using test::ZipEntry;

constexpr std::size_t kFourMiB = 4'194'304;

std::string hello_document() { return test::document_xml({"Hello"}); }
std::string hello_docx() { return test::docx_of(hello_document()); }

// The offset of the named entry's local header and of its directory entry.
std::pair<std::size_t, std::size_t> headers_of(const std::string& zip, const std::string& name) {
  const std::size_t local = zip.find(std::string("PK\x03\x04", 4));
  std::size_t at = local;
  while (at != std::string::npos && zip.compare(at + 30, name.size(), name) != 0) {
    at = zip.find(std::string("PK\x03\x04", 4), at + 1);
  }
  std::size_t central = zip.find(std::string("PK\x01\x02", 4));
  while (central != std::string::npos && zip.compare(central + 46, name.size(), name) != 0) {
    central = zip.find(std::string("PK\x01\x02", 4), central + 1);
  }
  EXPECT_NE(at, std::string::npos);
  EXPECT_NE(central, std::string::npos);
  return {at, central};
}

// Rewrites the uncompressed size that both headers declare for the entry.
std::string declaring_size(std::string zip, const std::string& name, std::uint32_t size) {
  const auto [local, central] = headers_of(zip, name);
  test::put_u32(zip, local + 22, size);
  test::put_u32(zip, central + 24, size);
  return zip;
}

// A ZIP64 end record and its locator between the directory and the end record, as a ZIP64
// writer lays them out; `markers` also puts the ZIP64 placeholders into the end record.
std::string with_zip64_records(std::string zip, bool markers) {
  const std::size_t end = test::end_record_at(zip);
  std::string record("PK\x06\x06", 4);
  record.resize(56, '\0');
  std::string locator("PK\x06\x07", 4);
  locator.resize(20, '\0');
  test::put_u32(locator, 8, static_cast<std::uint32_t>(end));
  test::put_u32(locator, 16, 1);
  zip.insert(end, record + locator);
  if (markers) {
    const std::size_t moved = test::end_record_at(zip);
    test::put_u16(zip, moved + 8, 0xFFFF);
    test::put_u16(zip, moved + 10, 0xFFFF);
    test::put_u32(zip, moved + 16, 0xFFFFFFFF);
  }
  return zip;
}

// The archive with `comment` after its end record, written in by hand: libzip refuses to
// write a comment that is not text.
std::string with_comment(std::string zip, const std::string& comment) {
  test::put_u16(zip, test::end_record_at(zip) + 20, static_cast<std::uint16_t>(comment.size()));
  return zip + comment;
}

// A copy of the archive's end record that announces a comment of `comment_length` bytes.
std::string end_record_of(const std::string& zip, std::uint16_t comment_length) {
  std::string record = zip.substr(test::end_record_at(zip), 22);
  test::put_u16(record, 20, comment_length);
  return record;
}

std::string evil_document() { return test::document_xml({"Evil"}); }

std::size_t field16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// The archive as it reads at `offset` in a larger file: every directory entry's local header
// offset and the directory's own offset moved by that much, so its end record is consistent
// there, its directory ending right before it.
std::string moved_to(std::string zip, std::size_t offset) {
  const std::size_t end = test::end_record_at(zip);
  const std::size_t directory = test::get_u32(zip, end + 16);
  for (std::size_t at = directory; zip.compare(at, 4, "PK\x01\x02", 4) == 0;
       at += 46 + field16(zip, at + 28) + field16(zip, at + 30) + field16(zip, at + 32)) {
    test::put_u32(zip, at + 42, static_cast<std::uint32_t>(test::get_u32(zip, at + 42) + offset));
  }
  test::put_u32(zip, end + 16, static_cast<std::uint32_t>(directory + offset));
  return zip;
}

std::vector<ZipEntry> docx_entries_with_fillers(std::size_t total) {
  std::vector<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", hello_document()}};
  while (entries.size() < total) entries.push_back({"customXml/item" + std::to_string(entries.size()) + ".xml", "x"});
  return entries;
}

struct PackageCase {
  const char* name;
  std::function<std::string()> bytes;
  std::string_view error;  // empty: reads as "Hello"
};

TEST(OfficePackage, EndRecordAndArchiveTable) {
  const std::vector<PackageCase> cases = {
      {"a plain archive", [] { return hello_docx(); }, ""},
      {"a comment after the end record",
       [] { return test::zip_of({{"word/document.xml", hello_document()}}, "written by a test"); }, ""},
      {"a byte after the comment",
       [] { return test::zip_of({{"word/document.xml", hello_document()}}, "written by a test") + "x"; },
       texts::kOfficeCorrupt},
      {"a byte after the end record", [] { return hello_docx() + "x"; }, texts::kOfficeCorrupt},
      {"bytes before the archive", [] { return "MZ" + hello_docx(); }, texts::kOfficeCorrupt},
      {"two end records",
       [] {
         std::string zip = hello_docx();
         return zip + zip.substr(test::end_record_at(zip));
       },
       texts::kOfficeCorrupt},
      // Readers that search from the end of the file would take a record in the comment, and with it
      // whatever archive the comment holds: any signature there makes the file corrupt.
      {"an end record's signature inside the comment",
       [] { return with_comment(hello_docx(), std::string("PK\x05\x06", 4)); }, texts::kOfficeCorrupt},
      {"a second end record in the comment that could end the file",
       [] { return with_comment(hello_docx(), end_record_of(hello_docx(), 0)); }, texts::kOfficeCorrupt},
      {"the same with a comment of its own",
       [] { return with_comment(hello_docx(), end_record_of(hello_docx(), 3) + "abc"); }, texts::kOfficeCorrupt},
      {"an end record in the comment whose own comment stops short",
       [] { return with_comment(hello_docx(), end_record_of(hello_docx(), 0) + "abc"); }, texts::kOfficeCorrupt},
      {"an end record in the comment whose directory would end past it",
       [] {
         std::string record = end_record_of(hello_docx(), 0);
         test::put_u32(record, 16, static_cast<std::uint32_t>(hello_docx().size()));
         return with_comment(hello_docx(), record);
       },
       texts::kOfficeCorrupt},
      {"a second archive stored in the comment, then five more bytes",
       [] { return with_comment(hello_docx(), test::docx_of(evil_document()) + "12345"); }, texts::kOfficeCorrupt},
      {"a second archive in the comment whose directory ends right at its own end record",
       [] {
         const std::string outer = hello_docx();
         return with_comment(outer, moved_to(test::docx_of(evil_document()), outer.size()));
       },
       texts::kOfficeCorrupt},
      {"this disk's number is 1",
       [] {
         std::string zip = hello_docx();
         test::put_u16(zip, test::end_record_at(zip) + 4, 1);
         return zip;
       },
       texts::kOfficeCorrupt},
      {"the directory starts on disk 1",
       [] {
         std::string zip = hello_docx();
         test::put_u16(zip, test::end_record_at(zip) + 6, 1);
         return zip;
       },
       texts::kOfficeCorrupt},
      {"entries on this disk unlike the total",
       [] {
         std::string zip = hello_docx();
         test::put_u16(zip, test::end_record_at(zip) + 8, 1);
         return zip;
       },
       texts::kOfficeCorrupt},
      {"a ZIP64 end record and locator", [] { return with_zip64_records(hello_docx(), false); },
       texts::kOfficeCorrupt},
      {"a ZIP64 directory offset placeholder",
       [] {
         std::string zip = hello_docx();
         test::put_u32(zip, test::end_record_at(zip) + 16, 0xFFFFFFFF);
         return zip;
       },
       texts::kOfficeCorrupt},
      // The entry count is checked before the directory's place: the placeholder count reads as too many.
      {"ZIP64 placeholders for the counts too", [] { return with_zip64_records(hello_docx(), true); },
       texts::kOfficeOverLimit},
      {"an end record cut short", [] { return hello_docx().substr(0, hello_docx().size() - 1); },
       texts::kOfficeCorrupt},
      {"no end record", [] { return "PK\x03\x04 not an archive"s; }, texts::kOfficeCorrupt},
      {"no bytes", [] { return std::string(); }, texts::kOfficeCorrupt},
      {"4,096 entries", [] { return test::zip_of(docx_entries_with_fillers(4'096)); }, ""},
      {"4,097 entries", [] { return test::zip_of(docx_entries_with_fillers(4'097)); }, texts::kOfficeOverLimit},
      {"a total that libzip's directory does not hold",
       [] {
         std::string zip = test::zip_of(docx_entries_with_fillers(3));
         test::put_u16(zip, test::end_record_at(zip) + 8, 2);
         test::put_u16(zip, test::end_record_at(zip) + 10, 2);
         return zip;
       },
       texts::kOfficeCorrupt},
      {"a file of 16 MiB and one byte", [] { return std::string(16'777'217, '\0'); }, texts::kOfficeOverLimit},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test::expect_read(test::text_of(office_page_text(row.bytes(), "docx", 1)), "Hello", row.error);
  }
}

TEST(OfficePackage, AnArchiveStoredInsideIsData) {
  // Producers store embedded files uncompressed (a chart's workbook in a deck), so their own
  // end records lie in the window where the file's end record is searched.
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture += std::string("PK\x05\x06", 4) + std::string(18, '\0') + "IEND";
  const std::vector<std::pair<const char*, std::string>> embeddings = {
      {"word/embeddings/Workbook1.xlsx", test::xlsx_of({test::sheet_xml({})}, std::nullopt)},
      {"word/embeddings/package.zip", test::zip_of({{"readme.txt", "inside", true}}, "its comment")},
      {"word/media/image1.png", picture},
  };
  for (const auto& [name, bytes] : embeddings) {
    SCOPED_TRACE(name);
    const std::string docx = test::zip_of({{"[Content_Types].xml", "<Types/>"},
                                           {"word/document.xml", hello_document()},
                                           {name, bytes, true}});
    const std::string_view window = std::string_view(docx).substr(docx.size() > 65'557 ? docx.size() - 65'557 : 0);
    ASSERT_NE(window.find("PK\x05\x06"), window.rfind("PK\x05\x06"));
    test::expect_read(test::text_of(office_page_text(docx, "docx", 1)), "Hello", "");
  }
}

TEST(OfficePackage, PartsAreBoundAsDeclaredAndAsInflated) {
  // Documents whose XML is exactly 4 MiB and one byte more (white space inside the root).
  const std::string head = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Big</w:t></w:r></w:p>";
  const std::string tail = "</w:body></w:document>";
  const std::string four_mib = head + std::string(kFourMiB - head.size() - tail.size(), ' ') + tail;
  auto fits = office_page_text(test::docx_of(four_mib), "docx", 1);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->text, "Big");
  const std::string over = head + std::string(kFourMiB + 1 - head.size() - tail.size(), ' ') + tail;
  EXPECT_EQ(test::error_of(office_page_text(test::docx_of(over), "docx", 1)), texts::kOfficeOverLimit);

  // Bombs: 8 MiB of white space that declares itself small, or exactly 4 MiB. Reading stops
  // one byte past the limit either way.
  const std::string bomb = head + std::string(2 * kFourMiB, ' ') + tail;
  const std::string packed = test::docx_of(bomb);
  ASSERT_LT(packed.size(), 65'536u);
  for (const std::uint32_t declared : {std::uint32_t{1'000}, static_cast<std::uint32_t>(kFourMiB)}) {
    SCOPED_TRACE(declared);
    EXPECT_EQ(test::error_of(office_page_text(declaring_size(packed, "word/document.xml", declared), "docx", 1)),
              texts::kOfficeOverLimit);
  }
  // Declared one byte longer than it is.
  const std::string plain = hello_docx();
  const auto declared_size = test::get_u32(plain, headers_of(plain, "word/document.xml").second + 24);
  EXPECT_EQ(test::error_of(office_page_text(declaring_size(plain, "word/document.xml", declared_size + 1), "docx", 1)),
            texts::kOfficeCorrupt);
}

TEST(OfficePackage, EntriesAreFoundByExactNameAndReadOnlyWhenPlain) {
  const std::string document = hello_document();
  struct Row {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"stored rather than deflated", {{"word/document.xml", document, true}}, ""},
      {"a name in other case", {{"Word/document.xml", document}}, texts::kOfficeCorrupt},
      {"a name with a leading slash", {{"/word/document.xml", document}}, texts::kOfficeCorrupt},
      {"a name with a backslash", {{"word\\document.xml", document}}, texts::kOfficeCorrupt},
      {"an encrypted entry", {{"word/document.xml", document, false, true}}, texts::kOfficeCorrupt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::expect_read(test::text_of(office_page_text(test::zip_of(row.entries), "docx", 1)), "Hello", row.error);
  }
  // A stored entry whose bytes were changed after its checksum was taken.
  std::string damaged = test::zip_of({{"word/document.xml", document, true}});
  damaged[damaged.find("Hello")] = 'J';
  EXPECT_EQ(test::error_of(office_page_text(damaged, "docx", 1)), texts::kOfficeCorrupt);
}

// The ZIP64 end record of a directory, and the locator that points to it.
std::string zip64_end_record_of(std::uint64_t entries, std::uint64_t directory_size, std::uint64_t directory_offset) {
  std::string record("PK\x06\x06", 4);
  record.resize(56, '\0');
  test::put_u32(record, 4, 44);  // the record's size after this field
  test::put_u16(record, 12, 45);
  test::put_u16(record, 14, 45);
  test::put_u32(record, 24, static_cast<std::uint32_t>(entries));
  test::put_u32(record, 32, static_cast<std::uint32_t>(entries));
  test::put_u32(record, 40, static_cast<std::uint32_t>(directory_size));
  test::put_u32(record, 48, static_cast<std::uint32_t>(directory_offset));
  return record;
}

std::string zip64_locator_of(std::uint64_t record_offset) {
  std::string locator("PK\x06\x07", 4);
  locator.resize(20, '\0');
  test::put_u32(locator, 8, static_cast<std::uint32_t>(record_offset));
  test::put_u32(locator, 16, 1);  // disks
  return locator;
}

// A docx whose document reads "GOOD", with a stored pad.bin whose bytes are the local record of
// a word/document.xml reading "SMUGGLED". A second directory names that record (with the other
// two members, so the counts agree), followed by its ZIP64 end record, a locator, and a 32-bit
// end record whose ZIP64 placeholders keep it from ending the file. Readers that search the tail
// take that directory through the locator; the file's own directory never names the record.
// `in_comment`: all of it in the directory entry comment of pad.bin, the last entry; else in
// pad.bin's data, after the smuggled record.
std::string smuggling_docx(bool in_comment) {
  const test::ZipMember types{"[Content_Types].xml", "<Types/>"};
  const test::ZipMember good{"word/document.xml", test::document_xml({"GOOD"})};
  const test::ZipMember smuggled{"word/document.xml", test::document_xml({"SMUGGLED"}), true};
  const std::string smuggled_record = test::local_record_of(smuggled);
  test::ZipMember pad{"pad.bin", smuggled_record, true};

  const std::size_t pad_at = test::local_record_of(types).size() + test::local_record_of(good).size();
  const std::size_t smuggled_at = pad_at + 30 + pad.name.size();
  const std::size_t outer_entries = test::directory_entry_of(types, 0).size() +
                                    test::directory_entry_of(good, 0).size() + 46 + pad.name.size();
  // pad.bin is listed as it is in the comment layout, where its bytes are the smuggled record alone.
  const auto inner = [&](std::size_t directory_at, std::uint16_t comment) {
    const std::string directory = test::directory_entry_of(types, 0) +
                                  test::directory_entry_of(smuggled, static_cast<std::uint32_t>(smuggled_at)) +
                                  test::directory_entry_of(pad, static_cast<std::uint32_t>(pad_at));
    const std::string end = test::end_record_of(3, 0xFFFFFFFF, 0xFFFFFFFF, comment);
    return directory + zip64_end_record_of(3, directory.size(), directory_at) +
           zip64_locator_of(directory_at + directory.size()) + end;
  };
  if (in_comment) {
    // Its end record's comment is the file's own end record.
    pad.comment = inner(pad_at + test::local_record_of(pad).size() + outer_entries, 22);
  } else {
    // Its end record's comment is the file's directory and end record.
    pad.bytes += inner(smuggled_at + smuggled_record.size(), static_cast<std::uint16_t>(outer_entries + 22));
  }
  return test::zip_laid_out({types, good, pad}).bytes;
}

TEST(OfficePackage, ReadsOnlyTheDirectoryItChecked) {
  // Python's zipfile and unzip read "GOOD" from both.
  for (const bool in_comment : {true, false}) {
    SCOPED_TRACE(in_comment ? "the second directory in an entry comment" : "the second directory in a stored member");
    const std::string docx = smuggling_docx(in_comment);
    ASSERT_NE(docx.find("SMUGGLED"), std::string::npos);
    ASSERT_NE(docx.find(std::string("PK\x06\x07", 4)), std::string::npos);
    const auto page = office_page_text(docx, "docx", 1);
    // Refusing the file would be as sound as reading the checked directory.
    if (page.has_value()) {
      EXPECT_EQ(page->text, "GOOD");
    } else {
      EXPECT_EQ(page.error(), texts::kOfficeCorrupt);
    }
  }
}

// A docx laid out here: its types, its document reading "Hello", then styles, each deflated.
std::vector<test::ZipMember> plain_members() {
  return {{"[Content_Types].xml", "<Types/>"},
          {"word/document.xml", hello_document()},
          {"word/styles.xml", "<w:styles xmlns:w=\"w\"/>"}};
}
constexpr std::size_t kDocument = 1;

// The layout with one field changed in the document's local header, or in its directory entry too.
enum class In { kLocal, kBoth };
std::string with_field(In where, std::size_t local_at, std::uint32_t value, std::size_t width = 4) {
  test::ZipLayout zip = test::zip_laid_out(plain_members());
  const auto put = [&](std::size_t at) {
    if (width == 2) {
      test::put_u16(zip.bytes, at, static_cast<std::uint16_t>(value));
    } else {
      test::put_u32(zip.bytes, at, value);
    }
  };
  put(zip.local_headers[kDocument] + local_at);
  if (where == In::kBoth) put(zip.directory_entries[kDocument] + local_at + 2);
  return zip.bytes;
}

std::uint32_t document_field(std::size_t local_at) {
  const test::ZipLayout zip = test::zip_laid_out(plain_members());
  return test::get_u32(zip.bytes, zip.local_headers[kDocument] + local_at);
}

TEST(OfficePackage, MembersAreReadAsTheirEntriesAndLocalHeadersAgree) {
  constexpr std::size_t kVersion = 4, kFlags = 6, kMethod = 8, kTime = 10, kDate = 12, kCrc = 14, kCompressed = 18,
                        kSize = 22;
  const auto compressed = [] { return document_field(kCompressed); };
  const std::vector<PackageCase> cases = {
      {"laid out here", [] { return test::zip_laid_out(plain_members()).bytes; }, ""},
      // As LibreOffice and streaming writers lay it out: flag 3, zeros in the local header, a
      // signed descriptor after the data.
      {"a data descriptor after the data",
       [] {
         auto members = plain_members();
         for (auto& member : members) member.descriptor = true;
         return test::zip_laid_out(members).bytes;
       },
       ""},
      // As Info-ZIP writes it: flag 3, and the values in the local header as well.
      {"a data descriptor flag with the values in the local header too",
       [] { return with_field(In::kLocal, kFlags, (1U << 3) | (1U << 11), 2); }, ""},
      {"a local version needed below the entry's", [] { return with_field(In::kLocal, kVersion, 10, 2); }, ""},
      {"a local version needed above the entry's", [] { return with_field(In::kLocal, kVersion, 45, 2); },
       texts::kOfficeCorrupt},
      {"a local method unlike the entry's", [] { return with_field(In::kLocal, kMethod, 0, 2); },
       texts::kOfficeCorrupt},
      {"a local time unlike the entry's", [] { return with_field(In::kLocal, kTime, 0x6001, 2); },
       texts::kOfficeCorrupt},
      {"a local date unlike the entry's", [] { return with_field(In::kLocal, kDate, 0x5A22, 2); },
       texts::kOfficeCorrupt},
      {"a local CRC unlike the entry's", [] { return with_field(In::kLocal, kCrc, document_field(kCrc) ^ 1); },
       texts::kOfficeCorrupt},
      {"a local compressed size unlike the entry's",
       [&] { return with_field(In::kLocal, kCompressed, compressed() - 1); }, texts::kOfficeCorrupt},
      {"a local size unlike the entry's", [] { return with_field(In::kLocal, kSize, document_field(kSize) + 1); },
       texts::kOfficeCorrupt},
      {"a local name unlike the entry's in one byte",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         zip.bytes[zip.local_headers[kDocument] + 30] = 'W';
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"a local name one byte shorter than the entry's",
       [] { return with_field(In::kLocal, 26, std::string("word/document.xml").size() - 1, 2); },
       texts::kOfficeCorrupt},
      {"a descriptor flag whose local header keeps a size",
       [] {
         auto members = plain_members();
         members[kDocument].descriptor = true;
         test::ZipLayout zip = test::zip_laid_out(members);
         test::put_u32(zip.bytes, zip.local_headers[kDocument] + kSize, static_cast<std::uint32_t>(hello_document().size()));
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      // The stream itself.
      {"a CRC that the inflated bytes do not have",
       [] { return with_field(In::kBoth, kCrc, document_field(kCrc) ^ 1); }, texts::kOfficeCorrupt},
      {"a deflate stream cut short", [&] { return with_field(In::kBoth, kCompressed, compressed() - 1); },
       texts::kOfficeCorrupt},
      {"a deflate stream with a byte after its end",
       [] {
         // Written as stored, so the member holds the extra byte, then marked as deflated.
         auto members = plain_members();
         const std::string part = members[kDocument].bytes;
         members[kDocument] = {"word/document.xml", test::deflated(part) + "x", true};
         test::ZipLayout zip = test::zip_laid_out(members);
         for (const std::size_t header : {zip.local_headers[kDocument], zip.directory_entries[kDocument] + 2}) {
           test::put_u16(zip.bytes, header + kMethod, 8);
           test::put_u32(zip.bytes, header + kCrc, test::crc32_of(part));
           test::put_u32(zip.bytes, header + kSize, static_cast<std::uint32_t>(part.size()));
         }
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"a stream that does not inflate",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         const std::size_t data = zip.local_headers[kDocument] + 30 + std::string("word/document.xml").size();
         zip.bytes[data] = '\xFF';  // a block of the reserved type 3
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"declared over the limit, with a stream that would not inflate",
       [] {
         std::string zip = with_field(In::kBoth, kSize, kFourMiB + 1);
         const std::size_t data = test::zip_laid_out(plain_members()).local_headers[kDocument] + 30 + 17;
         zip[data] = '\xFF';
         return zip;
       },
       texts::kOfficeOverLimit},
      {"bzip2", [] { return with_field(In::kBoth, kMethod, 12, 2); }, texts::kOfficeCorrupt},
      {"the encrypted flag", [] { return with_field(In::kBoth, kFlags, 1, 2); }, texts::kOfficeCorrupt},
      {"the strong encryption flag", [] { return with_field(In::kBoth, kFlags, 1U << 6, 2); },
       texts::kOfficeCorrupt},
      // Where the records lie.
      {"data running into the directory",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         const std::size_t last = zip.local_headers.back();
         const std::uint32_t into = static_cast<std::uint32_t>(zip.directory_entries.front() - last - 30 - 15 + 1);
         test::put_u32(zip.bytes, last + kCompressed, into);
         test::put_u32(zip.bytes, zip.directory_entries.back() + 2 + kCompressed, into);
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"a local header whose extra field runs into the directory",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         test::put_u16(zip.bytes, zip.local_headers.back() + 28, 0xFFFF);
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"an entry offset past the directory's start",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         test::put_u32(zip.bytes, zip.directory_entries[kDocument] + 42,
                       static_cast<std::uint32_t>(zip.directory_entries.front()));
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      // The document's local record in the last entry's comment, inside the directory, and its
      // entry pointing there.
      {"a local record inside the directory",
       [] {
         auto members = plain_members();
         const std::string record = test::local_record_of({"word/document.xml", test::document_xml({"Evil"})});
         members.back().comment = record;
         test::ZipLayout zip = test::zip_laid_out(members);
         const std::size_t inside = zip.end_record - record.size();
         const test::ZipMember evil{"word/document.xml", test::document_xml({"Evil"})};
         const std::string entry = test::directory_entry_of(evil, static_cast<std::uint32_t>(inside));
         zip.bytes.replace(zip.directory_entries[kDocument], zip.directory_entries[kDocument + 1] - zip.directory_entries[kDocument], entry);
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      // Where the size is in a ZIP64 extra field, not over the limit.
      {"a ZIP64 placeholder for an entry's size", [] { return with_field(In::kBoth, kSize, 0xFFFFFFFF); },
       texts::kOfficeCorrupt},
      {"a ZIP64 placeholder for an entry's offset",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         test::put_u32(zip.bytes, zip.directory_entries[kDocument] + 42, 0xFFFFFFFF);
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"a local header without its signature",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         zip.bytes[zip.local_headers[kDocument] + 3] = '\x05';
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"an entry without its signature",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         zip.bytes[zip.directory_entries[kDocument] + 3] = '\x03';
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"the last entry's comment running over the end record",
       [] {
         test::ZipLayout zip = test::zip_laid_out(plain_members());
         test::put_u16(zip.bytes, zip.directory_entries.back() + 32, 1);
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test::expect_read(test::text_of(office_page_text(row.bytes(), "docx", 1)), "Hello", row.error);
  }
}

TEST(OfficePackage, EachRecordBelongsToOneEntry) {
  const auto members = plain_members();
  // Entries that share records, or a record inside another's data.
  const std::vector<PackageCase> cases = {
      {"two entries of one name",
       [&] {
         auto twice = members;
         twice.push_back(members[kDocument]);
         return test::zip_laid_out(twice).bytes;
       },
       texts::kOfficeCorrupt},
      // A stored member whose data is the document's record, listed as a member of its own too.
      {"a record inside a stored member's data",
       [&] {
         const std::string record = test::local_record_of(members[kDocument]);
         const std::vector<test::ZipMember> outer{members[0], {"pad.bin", record, true}};
         test::ZipLayout zip = test::zip_laid_out(outer);
         const std::size_t inside = zip.local_headers[1] + 30 + 7;
         const std::string entry = test::directory_entry_of(members[kDocument], static_cast<std::uint32_t>(inside));
         const std::size_t directory = zip.directory_entries.front();
         zip.bytes.insert(zip.end_record, entry);
         test::put_u16(zip.bytes, zip.end_record + entry.size() + 8, 3);
         test::put_u16(zip.bytes, zip.end_record + entry.size() + 10, 3);
         test::put_u32(zip.bytes, zip.end_record + entry.size() + 12,
                       static_cast<std::uint32_t>(zip.end_record + entry.size() - directory));
         return zip.bytes;
       },
       texts::kOfficeCorrupt},
      {"the same, the stored member not listed", [&] {
         const std::string record = test::local_record_of(members[kDocument]);
         test::ZipLayout zip = test::zip_laid_out({members[0], {"pad.bin", record, true}});
         const std::size_t inside = zip.local_headers[1] + 30 + 7;
         const std::string entry = test::directory_entry_of(members[kDocument], static_cast<std::uint32_t>(inside));
         zip.bytes.replace(zip.directory_entries[1], zip.end_record - zip.directory_entries[1], entry);
         const std::size_t end = zip.directory_entries[1] + entry.size();
         test::put_u32(zip.bytes, end + 12, static_cast<std::uint32_t>(end - zip.directory_entries.front()));
         return zip.bytes;
       },
       ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test::expect_read(test::text_of(office_page_text(row.bytes(), "docx", 1)), "Hello", row.error);
  }
}

TEST(OfficePackage, ReadsTheNamedPartAndTellsWhichExist) {
  const std::string zip = test::zip_of({{"a.xml", "<a/>"}, {"b/c.xml", "<c/>"}});
  auto package = OfficePackage::open(zip);
  ASSERT_TRUE(package.has_value()) << package.error();
  EXPECT_TRUE(package->has_part("b/c.xml"));
  EXPECT_FALSE(package->has_part("c.xml"));
  auto part = read_zip_part(*package, "b/c.xml");
  ASSERT_TRUE(part.has_value()) << part.error();
  EXPECT_EQ(*part, "<c/>");
  EXPECT_EQ(test::error_of(read_zip_part(*package, "B/c.xml")), texts::kOfficeCorrupt);
}

}  // namespace
}  // namespace quarvel
