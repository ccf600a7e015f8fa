// Worksheets as text: labels, separators, shared and inline texts, booleans, references, and the
// refusals of malformed sheets, read through whole workbooks.
#include "local_agent_files/office/sheet_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "local_agent_files/office/office_page_text.hpp"
#include "local_agent_files/office_fixtures.hpp"
#include "local_agent_files/read_outcome.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Builds large inputs such as the 100,000-item shared table without writing them out.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Item i of the vector becomes shared index i. Each item is XML-escaped so its text reaches the
// reader unchanged.
std::string shared_strings(const std::vector<std::string>& items) {
  std::string xml = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (const auto& item : items) xml += "<si><t>" + test::xml_escaped(item) + "</t></si>";
  return xml + "</sst>";
}

// Builds a one-sheet workbook and reads page 1 through the same path real files take, returning
// only the text or the error. Passing nullopt as shared is how the tables build a workbook with no
// shared texts.
Result<std::string> sheet_text(const std::vector<std::string>& rows,
                               const std::optional<std::string>& shared = std::nullopt) {
  auto page = office_page_text(test::xlsx_of({test::sheet_xml(rows)}, shared), "xlsx", 1);
  if (!page) return std::unexpected(page.error());
  return page->text;
}

TEST(SheetText, TwoRowsOfSharedAndNumericValues) {
  const std::vector<std::string> rows = {
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>",
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>3</v></c></row>"};
  const std::vector<std::string> shared = {"Name", "Age", "Tom"};
  // The handler's own output, before the page is trimmed.
  SheetHandler handler(shared);
  ASSERT_TRUE(read_office_xml(test::sheet_xml(rows), handler));
  // Each cell is written as label=value. Cells in a row are joined by a tab, rows by a newline. B2
  // has no type, so its value 3 is written as is.
  EXPECT_EQ(handler.output(), "A1=Name\tB1=Age\nA2=Tom\tB2=3");
  EXPECT_EQ(sheet_text(rows, shared_strings(shared)), "A1=Name\tB1=Age\nA2=Tom\tB2=3");
}

TEST(SheetText, CellsTable) {
  struct Row {
    const char* name;
    std::vector<std::string> rows;
    std::string text;
    std::string_view error = {};
  };
  // Traces. Row r="5" makes the next unnumbered row 6. C1 makes the next cell D1. Empty cells
  // write nothing but still advance: x lands in C1, and the row holding only <c/> still counts, so
  // y lands in A3. For booleans, " 1 " is trimmed to TRUE and "yes" stays as it is. Row 1,048,576
  // is the last allowed, so an unnumbered row after it is refused. XFD is column 16,384, so the
  // implicit column after it is refused.
  const std::vector<Row> cases = {
      {"labels from the running column and row",
       {"<row><c><v>1</v></c><c><v>2</v></c></row>", "<row><c><v>3</v></c></row>"},
       "A1=1\tB1=2\nA2=3"},
      {"a numbered row sets the running row", {"<row r=\"5\"><c><v>1</v></c></row>", "<row><c><v>2</v></c></row>"},
       "A5=1\nA6=2"},
      {"a reference sets the running column", {"<row><c r=\"C1\"><v>1</v></c><c><v>2</v></c></row>"}, "C1=1\tD1=2"},
      {"a reference is written as it stands", {"<row r=\"7\"><c r=\"B+3\"><v>x</v></c></row>"}, "B+3=x"},
      {"empty cells write nothing",
       {"<row><c/><c><v></v></c><c><v>x</v></c></row>", "<row><c/></row>", "<row><c><v>y</v></c></row>"},
       "C1=x\nA3=y"},
      {"booleans",
       {"<row><c t=\"b\"><v>1</v></c><c t=\"b\"><v>0</v></c><c t=\"b\"><v> 1 </v></c><c t=\"b\"><v>yes</v></c>"
        "</row>"},
       "A1=TRUE\tB1=FALSE\tC1=TRUE\tD1=yes"},
      {"an inline string without its phonetic guide",
       {"<row><c t=\"inlineStr\"><is><r><t>漢</t></r><r><t>字</t></r><rPh sb=\"0\" eb=\"2\"><t>カンジ</t></rPh>"
        "</is></c></row>"},
       "A1=漢字"},
      {"a formula's cached value", {"<row><c><f>1+1</f><v>2</v></c></row>"}, "A1=2"},
      {"text outside values never shows", {"<row><c><x>hidden</x></c><c><v>shown</v></c></row>"}, "B1=shown"},
      {"a nested cell", {"<row><c><c><v>1</v></c></c></row>"}, "", texts::kSheetNestedCell},
      {"a row inside a row", {"<row><row/></row>"}, "", texts::kSheetRowInvalid},
      {"row number 0", {"<row r=\"0\"/>"}, "", texts::kSheetRowInvalid},
      {"row number 1,048,576", {"<row r=\"1048576\"><c><v>1</v></c></row>"}, "A1048576=1"},
      {"row number 1,048,577", {"<row r=\"1048577\"/>"}, "", texts::kSheetRowInvalid},
      {"a row number after the last", {"<row r=\"1048576\"/>", "<row/>"}, "", texts::kSheetRowInvalid},
      {"a row number with a plus sign", {"<row r=\"+3\"><c><v>1</v></c></row>"}, "A3=1"},
      {"a row number that is not a number", {"<row r=\"3a\"/>"}, "", texts::kSheetRowInvalid},
      {"a negative row number", {"<row r=\"-1\"/>"}, "", texts::kSheetRowInvalid},
      {"an implicit column after XFD", {"<row><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>"}, "",
       texts::kSheetTooManyColumns},
      {"a lower-case reference", {"<row><c r=\"a1\"><v>1</v></c></row>"}, "", texts::kCellReferenceInvalid},
      {"a reference beyond the sheet", {"<row><c r=\"XFE1\"><v>1</v></c></row>"}, "",
       texts::kCellReferenceOutOfSheet},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // An empty error means the row expects success and the text is compared. Otherwise only the
    // error is compared.
    test::expect_read(sheet_text(row.rows), row.text, row.error);
  }
}

TEST(SheetText, SharedTextsTable) {
  // Indices 0 to 4 name "a" to "e".
  const std::string five = shared_strings({"a", "b", "c", "d", "e"});
  struct Row {
    const char* name;
    std::optional<std::string> shared;
    std::string value;
    std::string text;
    std::string_view error = {};
  };
  // Surrounding white space and a '+' are accepted. "5" is past the last index. "-0" is refused
  // though it equals zero. 2^64 = 18446744073709551616 does not fit in 64 bits. An empty value
  // writes no cell at all. The table accepts 100,000 items (index 99,999 reads "z") but refuses
  // 100,001.
  const std::vector<Row> cases = {
      {"index 4 of 5", five, "4", "A1=e"},
      {"index with white space and a plus sign", five, " +4 ", "A1=e"},
      {"index 5 of 5", five, "5", "", texts::kSharedIndexInvalid},
      {"a minus sign", five, "-0", "", texts::kSharedIndexInvalid},
      {"a lone sign", five, "+", "", texts::kSharedIndexInvalid},
      {"not a number", five, "1e0", "", texts::kSharedIndexInvalid},
      {"an index past 64 bits", five, "18446744073709551616", "", texts::kSharedIndexInvalid},
      {"an empty value writes nothing", five, "", ""},
      {"no shared texts in the workbook", std::nullopt, "0", "", texts::kSharedIndexInvalid},
      {"rich-text runs joined, the phonetic guide left out",
       "<sst><si><r><t>東</t></r><r><rPr/><t>京</t></r><rPh sb=\"0\" eb=\"2\"><t>トウキョウ</t></rPh></si></sst>", "0",
       "A1=東京"},
      {"an item inside an item", "<sst><si><si/></si></sst>", "0", "", texts::kSharedTooMany},
      {"an item before the table", "<x><si/><sst/></x>", "0", "", texts::kSharedMalformed},
      {"a shared-text part without its table", "<other/>", "0", "", texts::kNoSharedTable},
      {"100,000 items", "<sst>" + repeat("<si><t>z</t></si>", 100'000) + "</sst>", "99999", "A1=z"},
      {"100,001 items", "<sst>" + repeat("<si/>", 100'001) + "</sst>", "0", "", texts::kSharedTooMany},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row puts its value into a single shared-text cell at A1.
    test::expect_read(sheet_text({"<row><c t=\"s\"><v>" + row.value + "</v></c></row>"}, row.shared), row.text,
                      row.error);
  }
  // Without shared texts, numbers and inline strings still read.
  EXPECT_EQ(sheet_text({"<row><c><v>42</v></c><c t=\"inlineStr\"><is><t>inline</t></is></c></row>"}),
            "A1=42\tB1=inline");
}

TEST(SheetText, TheSheetTextIsBoundedAsItGrows) {
  // One shared text of 3 MiB fits; written twice it would not.
  const std::string shared = shared_strings({std::string(3 * 1'048'576, 'w')});
  auto once = sheet_text({"<row><c t=\"s\"><v>0</v></c></row>"}, shared);
  ASSERT_TRUE(once.has_value()) << once.error();
  // 3,145,728 bytes plus the 3 of "A1=". Writing the cell a second time would make it more than
  // 6,291,456 bytes, which the next check refuses, so the limit lies between the two.
  EXPECT_EQ(once->size(), 3u * 1'048'576 + 3);
  EXPECT_EQ(test::error_of(sheet_text({"<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c></row>"}, shared)),
            texts::kOfficeOverLimit);
}

TEST(SheetText, AWorksheetMustHaveItsRoot) {
  // Rows wrapped only in sheetData, with no worksheet root around them, count as no worksheet at
  // all.
  auto page = office_page_text(test::xlsx_of({"<sheetData><row><c><v>1</v></c></row></sheetData>"}, std::nullopt),
                               "xlsx", 1);
  EXPECT_EQ(test::error_of(page), texts::kNoWorksheet);
}

TEST(SheetText, PagesAreTheWorkbooksSheetsInOrder) {
  const std::string xlsx = test::xlsx_of({test::sheet_xml({"<row><c><v>first</v></c></row>"}),
                                          test::sheet_xml({"<row><c><v>second</v></c></row>"})},
                                         std::nullopt);
  // Page numbers are 1-based sheet positions. pages reports the sheet count, so page 3 of 2 is out
  // of range.
  auto second = office_page_text(xlsx, "xlsx", 2);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->text, "A1=second");
  EXPECT_EQ(second->pages, 2u);
  EXPECT_EQ(test::error_of(office_page_text(xlsx, "xlsx", 3)), texts::kOfficePageOutOfRange);
}

TEST(CellReference, Table) {
  struct Row {
    const char* text;
    std::uint64_t column;
    std::string_view error = {};
  };
  // Traces. "B+2" and "C007" are accepted, with a '+' and leading zeros in the row. "ABCD1" is
  // malformed at four letters. "ZZZ1" is well formed but out of sheet: ZZZ = 26³ + 26² + 26 =
  // 18,278 > 16,384. A missing or zero row is out of sheet rather than malformed.
  const std::vector<Row> rows = {
      {"A1", 1},
      {"Z9", 26},
      {"AA1", 27},
      {"XFD1048576", 16'384},
      {"B+2", 2},
      {"C007", 3},
      {"a1", 0, texts::kCellReferenceInvalid},
      {"1A", 0, texts::kCellReferenceInvalid},
      {"", 0, texts::kCellReferenceInvalid},
      {"ABCD1", 0, texts::kCellReferenceInvalid},
      {"A1x", 0, texts::kCellReferenceInvalid},
      {"A-1", 0, texts::kCellReferenceInvalid},
      {"A 1", 0, texts::kCellReferenceInvalid},
      {"A18446744073709551616", 0, texts::kCellReferenceInvalid},
      {"XFE1", 0, texts::kCellReferenceOutOfSheet},
      {"A1048577", 0, texts::kCellReferenceOutOfSheet},
      {"A0", 0, texts::kCellReferenceOutOfSheet},
      {"A", 0, texts::kCellReferenceOutOfSheet},
      {"A+", 0, texts::kCellReferenceOutOfSheet},
      {"A-", 0, texts::kCellReferenceOutOfSheet},
      {"ZZZ1", 0, texts::kCellReferenceOutOfSheet},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    test::expect_read(parse_cell_reference(row.text), row.column, row.error);
  }
}

// Bijective base 26 has no zero digit. 26 is Z, 27 = 1×26 + 1 is AA, 702 = 26×26 + 26 is ZZ, and
// 703 is AAA. XFD = 24×676 + 6×26 + 4 = 16,384.
TEST(CellReference, LabelsAreBijectiveBase26) {
  EXPECT_EQ(cell_label(1, 1), "A1");
  EXPECT_EQ(cell_label(26, 2), "Z2");
  EXPECT_EQ(cell_label(27, 3), "AA3");
  EXPECT_EQ(cell_label(702, 4), "ZZ4");
  EXPECT_EQ(cell_label(703, 5), "AAA5");
  EXPECT_EQ(cell_label(16'384, 1'048'576), "XFD1048576");
}

}  // namespace
}  // namespace quarvel
