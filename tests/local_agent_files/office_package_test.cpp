// An Office file's ZIP package from hostile bytes: the end record checked before libzip sees
// the archive, the entry count, exact part names, encrypted entries, and parts bounded both
// as declared and as inflated.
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
