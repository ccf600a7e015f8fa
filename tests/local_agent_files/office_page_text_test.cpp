// Pages of Word documents and PowerPoint slides: which text shows, how a document is paged,
// and how a slide is located through its relationship.
#include "local_agent_files/office/office_page_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_agent_files/office_fixtures.hpp"
#include "local_agent_files/read_outcome.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;
using test::SlideLink;
using test::ZipEntry;

// Concatenates piece the given number of times, so a zero count gives an empty string; the tests
// use it for long texts and for long runs of repeated tags.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Records a failed read as a test failure with its error text, then returns the text "<failed>"
// with 0 pages, so that later comparisons fail plainly instead of throwing on an empty result.
PageText page_of(const std::string& bytes, std::string_view extension, std::int64_t page) {
  auto read = office_page_text(bytes, extension, page);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read.value_or(PageText{"<failed>", 0});
}

// Traces the joining rules: "One", a run's tab, "two " (its trailing space kept), then w:br gives
// a newline before "three". The four newlines after "three" come from w:cr and from the ends of
// the first three paragraphs. The second paragraph adds nothing of its own, and the style value
// "Title" in the paragraph properties never shows.
TEST(DocxPages, RunsTabsBreaksAndParagraphsAndNothingElse) {
  const std::string body =
      "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t>One</w:t></w:r><w:r><w:tab/></w:r>"
      "<w:r><w:t xml:space=\"preserve\">two </w:t></w:r><w:r><w:br/><w:t>three</w:t><w:cr/></w:r></w:p>"
      "<w:p><w:r><w:instrText>PAGE \\* MERGEFORMAT</w:instrText><w:delText>gone</w:delText></w:r></w:p>"
      "<w:p/><w:p><w:r><w:t>four</w:t></w:r></w:p>";
  const std::string xml = "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
  const PageText page = page_of(test::docx_of(xml), "docx", 1);
  // Field codes and deleted text stand in other elements than "t" and never show.
  EXPECT_EQ(page.text, "One\ttwo \nthree\n\n\n\nfour");
  // Far fewer than twelve thousand characters fit on a single page.
  EXPECT_EQ(page.pages, 1u);
}

// Wraps the given a:p paragraphs in the smallest slide tree the tests use: one shape whose text
// body holds them, under p:sld, p:cSld and p:spTree.
std::string slide_of_paragraphs(std::string_view paragraphs) {
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody>" + std::string(paragraphs) +
         "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

TEST(OfficeText, OnlyATabInARunIsText) {
  // A paragraph's tab stops share the name "tab" with a run's tab; in a slide a tab is a
  // character of the text itself.
  struct Row {
    const char* name;
    std::string extension;
    std::string bytes;
    std::string text;
  };
  // Builds a package whose document body is exactly the given XML.
  const auto docx = [](std::string_view body) {
    return test::docx_of("<w:document xmlns:w=\"w\"><w:body>" + std::string(body) + "</w:body></w:document>");
  };
  // Builds a one-slide deck: the single relationship targets slides/slide1.xml with no TargetMode,
  // and the part is stored at ppt/slides/slide1.xml.
  const auto pptx = [](std::string_view paragraphs) {
    return test::pptx_of({{"slides/slide1.xml", std::nullopt}},
                         {{"ppt/slides/slide1.xml", slide_of_paragraphs(paragraphs)}});
  };
  // Two w:tab elements inside w:tabs in the paragraph properties; if they were read as text, each
  // would add a tab character ahead of the paragraph's words.
  const std::string word_stops =
      "<w:pPr><w:tabs><w:tab w:val=\"clear\" w:pos=\"709\"/><w:tab w:val=\"right\" w:pos=\"4535\"/></w:tabs></w:pPr>";
  // An a:tab stop inside a:tabLst; in a slide the only tab that shows is the character reference
  // &#9; inside a:t.
  const std::string slide_stops = "<a:pPr><a:tabLst><a:tab algn=\"r\" pos=\"2880000\"/></a:tabLst></a:pPr>";
  const std::vector<Row> rows = {
      {"a document's tab stops and a tab in the run", "docx",
       docx("<w:p>" + word_stops + "<w:r><w:t>Left</w:t><w:tab/><w:t>Right</w:t></w:r></w:p>"), "Left\tRight"},
      {"a document's tab stops before a paragraph's first line", "docx",
       docx("<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p>" + word_stops + "<w:r><w:t>Two</w:t></w:r></w:p>"),
       "One\nTwo"},
      {"a slide's tab stops and a tab in the text", "pptx",
       pptx("<a:p>" + slide_stops + "<a:r><a:t>Left&#9;Right</a:t></a:r></a:p>"), "Left\tRight"},
      {"a slide's tab stops before a paragraph's first line", "pptx",
       pptx("<a:p><a:r><a:t>第二页标题</a:t></a:r></a:p><a:p>" + slide_stops +
            "<a:r><a:t>这是中文内容。</a:t></a:r></a:p>"),
       "第二页标题\n这是中文内容。"},
  };
  // SCOPED_TRACE labels any failure with the row's name, so one failing row does not hide which
  // case it was.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(page_of(row.bytes, row.extension, 1).text, row.text);
  }
}

// The paged text is 11,999 copies of a three-byte character plus "z" plus "!", which is 12,001
// characters and 36,000 bytes. Page 1 holds exactly the first 12,000 characters, so slicing counts
// characters, not bytes, and "!" alone forms page 2.
TEST(DocxPages, AreSlicesOfTwelveThousandCharactersOfTheTrimmedText) {
  // Leading blank paragraphs and white space are trimmed before paging.
  const std::string twelve_thousand = repeat("文", 11'999) + "z";
  const std::string docx = test::docx_of(test::document_xml({"", "", "   ", twelve_thousand + "!", "", ""}));
  const PageText first = page_of(docx, "docx", 1);
  EXPECT_EQ(first.pages, 2u);
  EXPECT_EQ(first.text, twelve_thousand);
  const PageText second = page_of(docx, "docx", 2);
  EXPECT_EQ(second.text, "!");
  // Two pages exist, so page 3 is refused rather than returned empty.
  EXPECT_EQ(test::error_of(office_page_text(docx, "docx", 3)), texts::kOfficePageOutOfRange);

  // Exactly 12,000 characters fill one page with nothing left over, so no empty second page
  // follows.
  const std::string exact = test::docx_of(test::document_xml({twelve_thousand}));
  EXPECT_EQ(page_of(exact, "docx", 1).pages, 1u);
  EXPECT_EQ(test::error_of(office_page_text(exact, "docx", 2)), texts::kOfficePageOutOfRange);
}

// Blank paragraphs trim to nothing, yet the document still counts as one page. Page numbers start
// at 1, so both 0 and 2 are out of range.
TEST(DocxPages, AnEmptyDocumentIsOneEmptyPage) {
  const std::string docx = test::docx_of(test::document_xml({"", " "}));
  const PageText page = page_of(docx, "docx", 1);
  EXPECT_EQ(page.text, "");
  EXPECT_EQ(page.pages, 1u);
  EXPECT_EQ(test::error_of(office_page_text(docx, "docx", 2)), texts::kOfficePageOutOfRange);
  EXPECT_EQ(test::error_of(office_page_text(docx, "docx", 0)), texts::kOfficePageOutOfRange);
}

// Turns each name and text pair into a zip entry holding a slide with that single text.
std::vector<ZipEntry> slides(std::initializer_list<std::pair<const char*, const char*>> name_and_text) {
  std::vector<ZipEntry> parts;
  for (const auto& [name, text] : name_and_text) parts.push_back({name, test::slide_xml({text})});
  return parts;
}

// The second link is absolute and marked Internal, so these forms resolve to the same folder as
// the relative ones. Pages follow the list's order, not the file names.
TEST(PptxSlides, APageIsTheSlideTheListNamesAtThatPlace) {
  // Listed in the order 3, 1, 2 of their file names: the list decides.
  const std::string pptx = test::pptx_of(
      {{"slides/slide3.xml", std::nullopt}, {"/ppt/slides/slide1.xml", "Internal"}, {"slides/slide2.xml", std::nullopt}},
      slides({{"ppt/slides/slide1.xml", "first file"},
              {"ppt/slides/slide2.xml", "second file"},
              {"ppt/slides/slide3.xml", "third file"}}));
  EXPECT_EQ(page_of(pptx, "pptx", 1).text, "third file");
  EXPECT_EQ(page_of(pptx, "pptx", 2).text, "first file");
  const PageText third = page_of(pptx, "pptx", 3);
  EXPECT_EQ(third.text, "second file");
  // The page count is the number of listed slides, reported with any page.
  EXPECT_EQ(third.pages, 3u);
  EXPECT_EQ(test::error_of(office_page_text(pptx, "pptx", 4)), texts::kOfficePageOutOfRange);
}

// Each row's error goes to expect_read together with the text "the slide". Rows with an empty
// error are the targets that resolve. Any ".." segment is refused, even one that would lead back
// into slides/. A TargetMode must match "Internal" exactly, and the part must lie directly in
// ppt/slides/, end in .xml and exist.
TEST(PptxSlides, TargetsTable) {
  struct Row {
    const char* name;
    SlideLink link;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"relative to the folder", {"slides/slide2.xml", std::nullopt}, ""},
      {"absolute in the package", {"/ppt/slides/slide2.xml", std::nullopt}, ""},
      {"TargetMode Internal", {"slides/slide2.xml", "Internal"}, ""},
      {"TargetMode External", {"slides/slide2.xml", "External"}, texts::kOfficeCorrupt},
      {"TargetMode in other case", {"slides/slide2.xml", "internal"}, texts::kOfficeCorrupt},
      {"a parent folder", {"../slides/slide2.xml", std::nullopt}, texts::kOfficeCorrupt},
      {"a parent folder inside", {"slides/../slides/slide2.xml", std::nullopt}, texts::kOfficeCorrupt},
      {"a sub-folder", {"slides/sub/slide2.xml", std::nullopt}, texts::kOfficeCorrupt},
      {"another folder of the package", {"/word/document.xml", std::nullopt}, texts::kOfficeCorrupt},
      {"not XML", {"slides/slide2.bin", std::nullopt}, texts::kOfficeCorrupt},
      {"an address", {"https://example.com/ppt/slides/slide2.xml", std::nullopt}, texts::kOfficeCorrupt},
      {"a backslash", {"slides\\slide2.xml", std::nullopt}, texts::kOfficeCorrupt},
      {"a missing part", {"slides/slide9.xml", std::nullopt}, texts::kOfficeCorrupt},
  };
  const auto parts = slides({{"ppt/slides/slide2.xml", "the slide"}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::expect_read(test::text_of(office_page_text(test::pptx_of({row.link}, parts), "pptx", 1)), "the slide",
                      row.error);
  }
  // A file name of 255 bytes is the longest.
  const std::string longest = repeat("s", 251) + ".xml";
  EXPECT_EQ(page_of(test::pptx_of({{"slides/" + longest, std::nullopt}},
                                  {{"ppt/slides/" + longest, test::slide_xml({"long"})}}),
                    "pptx", 1)
                .text,
            "long");
  // One byte more, 256 in all, makes the package count as corrupt rather than the slide as
  // missing.
  const std::string too_long = repeat("s", 252) + ".xml";
  EXPECT_EQ(test::error_of(office_page_text(
                test::pptx_of({{"slides/" + too_long, std::nullopt}}, {{"ppt/slides/" + too_long, test::slide_xml({"x"})}}),
                "pptx", 1)),
            texts::kOfficeCorrupt);
}

// Zips the presentation and its relationships as given, beside a slide part holding "one", so a
// test can write broken lists and relationships directly.
std::string presentation_package(std::string_view presentation, std::string_view relationships) {
  return test::zip_of({{"ppt/presentation.xml", std::string(presentation)},
                       {"ppt/_rels/presentation.xml.rels", std::string(relationships)},
                       {"ppt/slides/slide1.xml", test::slide_xml({"one"})}});
}

TEST(PptxSlides, ListsAndRelationshipsTable) {
  // One listed slide whose r:id is rId1.
  const std::string one = "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst><p:sldId r:id=\"rId1\"/>"
                          "</p:sldIdLst></p:presentation>";
  const std::string rel = "<Relationship Id=\"rId1\" Target=\"slides/slide1.xml\"/>";
  struct Row {
    const char* name;
    std::string presentation;
    std::string relationships;
    std::string_view error;
  };
  // A relationship no listed slide refers to is never resolved, so its parent-folder target and
  // External mode do no harm. An Id that matches two relationships is refused. Unlike an empty
  // document, a deck that lists no slides has no page 1.
  const std::vector<Row> rows = {
      {"one slide", one, "<Relationships>" + rel + "</Relationships>", ""},
      {"other relationships ignored", one,
       "<Relationships><Relationship Id=\"rId2\" Target=\"../x\" TargetMode=\"External\"/>" + rel +
           "</Relationships>",
       ""},
      {"a listed slide without r:id", "<p:presentation xmlns:p=\"p\"><p:sldId id=\"5\"/></p:presentation>",
       "<Relationships>" + rel + "</Relationships>", texts::kOfficeCorrupt},
      {"no relationship for the id", one, "<Relationships/>", texts::kOfficeCorrupt},
      {"two relationships for the id", one, "<Relationships>" + rel + rel + "</Relationships>",
       texts::kOfficeCorrupt},
      {"a relationship without Target", one, "<Relationships><Relationship Id=\"rId1\"/></Relationships>",
       texts::kOfficeCorrupt},
      {"no slides listed", "<p:presentation xmlns:p=\"p\"/>", "<Relationships/>", texts::kOfficePageOutOfRange},
      {"4,097 slides listed",
       "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\">" + repeat("<p:sldId r:id=\"rId1\"/>", 4'097) +
           "</p:presentation>",
       "<Relationships>" + rel + "</Relationships>", texts::kOfficeOverLimit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::expect_read(
        test::text_of(office_page_text(presentation_package(row.presentation, row.relationships), "pptx", 1)), "one",
        row.error);
  }
  // 4,096 listed slides are as many pages.
  const std::string most = "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\">" +
                           repeat("<p:sldId r:id=\"rId1\"/>", 4'096) + "</p:presentation>";
  // All 4,096 entries refer to the same relationship, so repeated references to one slide are
  // allowed, and the last of them is page 4,096.
  EXPECT_EQ(page_of(presentation_package(most, "<Relationships>" + rel + "</Relationships>"), "pptx", 4'096).pages,
            4'096u);
}

// Files other producers made, kept in tests/fixtures/office:
// - chart_deck.pptx: pptxgenjs 4.0.1 under Node 20, a slide with a title and a bar chart and a
//   second slide with a title. pptxgenjs stores every part uncompressed, the chart's workbook
//   (ppt/embeddings/) too, whose own end record then lies near the end of the deck.
// - tab_stops.docx and tab_stops.pptx: LibreOffice 7.4 of Debian 12, `soffice --headless
//   --convert-to docx tab_stops.fodt` and `--convert-to pptx tab_stops.fodp` from the sources
//   beside them: a paragraph with a right tab stop and a tab between "Left" and "Right" (the
//   slide's paragraph also has a line spacing, without which LibreOffice writes no properties).
TEST(OfficeText, FilesOtherProducersMade) {
  // One row per page read, with the text and page count that page must report.
  struct Row {
    const char* file;
    std::int64_t page;
    std::string text;
    std::size_t pages;
  };
  // The chart's labels and values never appear in the first slide's text; only its title shows.
  const std::vector<Row> rows = {
      {"chart_deck.pptx", 1, "季度销量", 2},
      {"chart_deck.pptx", 2, "第二页", 2},
      {"tab_stops.docx", 1, "制表位\nLeft\tRight", 1},
      {"tab_stops.pptx", 1, "第二页标题\n这是中文内容。\nLeft\tRight", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " page " + std::to_string(row.page));
    const std::string bytes = test::read_file(test::source_dir() / "tests/fixtures/office" / row.file);
    // ASSERT_FALSE ends the whole test, not just this row, when a fixture file is absent or empty.
    ASSERT_FALSE(bytes.empty());
    // Drops the leading dot, so "chart_deck.pptx" gives "pptx".
    const std::string extension = std::filesystem::path(row.file).extension().string().substr(1);
    const PageText page = page_of(bytes, extension, row.page);
    EXPECT_EQ(page.text, row.text);
    EXPECT_EQ(page.pages, row.pages);
  }
}

// A slide part whose root is a Word document, not p:sld, makes the deck count as corrupt even
// though the part holds readable text.
TEST(PptxSlides, ASlideMustHaveItsOwnRoot) {
  const std::string pptx = test::pptx_of({{"slides/slide1.xml", std::nullopt}},
                                         {{"ppt/slides/slide1.xml", test::document_xml({"not a slide"})}});
  EXPECT_EQ(test::error_of(office_page_text(pptx, "pptx", 1)), texts::kOfficeCorrupt);
}

}  // namespace
}  // namespace quarvel
