// PDF pages read by the real reader child (this build's executable in its PDF mode) from PDFs the
// tests write, and by a stand-in child that crashes, sleeps, exhausts its memory or answers
// nonsense, as a hostile file could make the real one do.
#include "local_agent_files/pdf/pdf_page_text.hpp"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "local_agent_files/pdf/pdf_page_reader.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"
#include "support/path_rules.hpp"
#include "support/pdf_writer.hpp"
#include "support/process_runner.hpp"
#include "support/sanitizer_build.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
namespace texts = test::texts;

// What poppler ends every page's text with.
constexpr std::string_view kPageEnd = "\n\f";

PdfReaderProgram real_child() { return {test::quarvel_exe(), {"--quarvel-pdf-text"}, {}}; }

PdfReaderProgram fault_child(std::vector<std::string> arguments, std::chrono::milliseconds wall_clock = 2s) {
  return {QUARVEL_PDF_FAULT_CHILD_EXE, std::move(arguments), {.address_space_bytes = 256u << 20, .wall_clock = wall_clock}};
}

Result<PageText> read_page(const std::string& pdf, std::int64_t page) { return pdf_page_text(pdf, page, real_child()); }

std::string three_pages() {
  return test::pdf_of({test::helvetica_text(72, 720, 12, "Hello world") + test::helvetica_text(72, 700, 12, "Second line") +
                           test::chinese_text(72, 680, 12, "中文测试"),
                       test::chinese_text(72, 720, 12, "第二页"), test::helvetica_text(72, 720, 12, "Page three")});
}

TEST(PdfPageText, ReadsOnePageAndCountsThemAll) {
  const std::string pdf = three_pages();
  auto first = read_page(pdf, 1);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->text, "Hello world\nSecond line\n中文测试\n" + std::string(kPageEnd));
  EXPECT_EQ(first->pages, 3u);
  auto second = read_page(pdf, 2);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->text, "第二页\n" + std::string(kPageEnd));
  for (const std::int64_t page : {std::int64_t{0}, std::int64_t{4}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(test::error_of(read_page(pdf, page)), texts::pdf_page_out_of_range(3));
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Invoice and report software names a standard CJK font without embedding it or mapping it to
// Unicode: the reader child opens poppler's tables for that font as it reads the page, under its
// path rule. A kernel without path rules leaves the child no file to open: the page then fails
// as one whose fonts could not be read, never as a page without text. Our own PDF, and one that
// ReportLab wrote (tests/fixtures/pdf/reportlab_standard_cjk.py).
TEST(PdfPageText, StandardChineseAndJapaneseFontsReadThroughPopplersTables) {
  using test::StandardCjkFont;
  test::PdfOptions options;
  options.standard_cjk_fonts = true;
  const std::string ours = test::pdf_of({test::standard_cjk_text(StandardCjkFont::song, 72, 720, 16, "增值税电子普通发票") +
                                             test::standard_cjk_text(StandardCjkFont::song, 72, 690, 16, "合计金额"),
                                         test::standard_cjk_text(StandardCjkFont::mincho, 72, 720, 16, "請求書の合計金額")},
                                        options);
  const std::string reportlab = file_bytes(test::source_dir() / "tests/fixtures/pdf/reportlab_standard_cjk.pdf");
  ASSERT_FALSE(reportlab.empty());
  struct Document {
    const char* name;
    std::string pdf;
    std::vector<std::string> pages;  // STSong-Light, then KozMinPro-Regular-Acro or HeiseiMin-W3
  };
  const std::vector<Document> documents = {
      {"ours", ours, {"增值税电子普通发票\n合计金额\n", "請求書の合計金額\n"}},
      {"ReportLab's", reportlab, {"增值税电子普通发票\n", "請求書の合計金額\n"}},
  };
  for (const Document& document : documents) {
    for (std::size_t page = 1; page <= document.pages.size(); ++page) {
      SCOPED_TRACE(std::string(document.name) + ", page " + std::to_string(page));
      const auto read = read_page(document.pdf, static_cast<std::int64_t>(page));
      if (!test::kernel_has_path_rules()) {
        EXPECT_EQ(test::error_of(read), texts::kPdfExtractFailed);
        continue;
      }
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->text, document.pages[page - 1] + std::string(kPageEnd));
      EXPECT_EQ(read->pages, 2u);
    }
  }
}

// Container runtimes and application sandboxes answer EPERM to the calls their filters do not
// know, Landlock's among them: the reader then has no path rules, as on a kernel without
// Landlock. Its pages read as ever; only a page that needs poppler's tables fails, as a page whose
// fonts could not be read. The real child, started under such a filter of the probe's.
TEST(PdfPageText, UnderASandboxThatRefusesPathRulesOnlyPagesThatNeedPopplersTablesFail) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  const std::string pdf = test::pdf_of(
      {test::helvetica_text(72, 720, 12, "Invoice 2024-0117"), test::chinese_text(72, 720, 12, "发票号码")});
  // Poppler reads the tables of every font a page's resources name, used or not.
  test::PdfOptions options;
  options.standard_cjk_fonts = true;
  const std::string standard_cjk =
      test::pdf_of({test::standard_cjk_text(test::StandardCjkFont::song, 72, 720, 16, "增值税电子普通发票")}, options);
  for (const char* error : {"EPERM", "ENOSYS"}) {
    SCOPED_TRACE(error);
    const PdfReaderProgram sandboxed{QUARVEL_CONFINEMENT_PROBE_EXE,
                                     {"--sandbox", error, test::quarvel_exe().string(), "--quarvel-pdf-text"},
                                     {}};
    const auto helvetica = pdf_page_text(pdf, 1, sandboxed);
    ASSERT_TRUE(helvetica.has_value()) << helvetica.error();
    EXPECT_EQ(helvetica->text, "Invoice 2024-0117\n" + std::string(kPageEnd));
    EXPECT_EQ(helvetica->pages, 2u);
    const auto chinese = pdf_page_text(pdf, 2, sandboxed);
    ASSERT_TRUE(chinese.has_value()) << chinese.error();
    EXPECT_EQ(chinese->text, "发票号码\n" + std::string(kPageEnd));
    EXPECT_EQ(test::error_of(pdf_page_text(standard_cjk, 1, sandboxed)), texts::kPdfExtractFailed);
  }
}

// A text field in Helvetica whose value has characters Helvetica lacks, and no appearance stream
// of its own: poppler makes one as it reads the page, and looks for a system font through
// fontconfig, late, once the child is confined. The child finds none and gives the page as
// pdftotext gives it on a machine where that search finds none: the page's text, the value's
// letters Helvetica has, the rest left out. The same in a sandbox without path rules.
TEST(PdfPageText, AFormFieldWhoseValueNeedsASystemFontReadsAsPdftotextReadsIt) {
  struct Row {
    const char* value;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"Zhang San", "Applicant form\n\nZhang San\n"},
      {"张三", "Applicant form\n"},
      {"Zhang 张三", "Applicant form\n\nZhang\n"},
  };
  struct Reader {
    const char* name;
    PdfReaderProgram program;
  };
  const std::vector<Reader> readers = {
      {"the reader", real_child()},
      {"the reader in a sandbox that refuses path rules",
       {QUARVEL_CONFINEMENT_PROBE_EXE, {"--sandbox", "EPERM", test::quarvel_exe().string(), "--quarvel-pdf-text"}, {}}},
  };
  for (const Row& row : rows) {
    test::PdfOptions options;
    options.text_field_value = row.value;
    const std::string pdf = test::pdf_of({test::helvetica_text(72, 720, 12, "Applicant form")}, options);
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(row.value) + ", " + reader.name);
      const auto read = pdf_page_text(pdf, 1, reader.program);
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->text, row.text + std::string(kPageEnd));
      EXPECT_EQ(read->pages, 1u);
    }
  }
}

TEST(PdfPageText, PagesWithoutTextNameTheirNumber) {
  const std::string pdf = test::pdf_of({test::helvetica_text(72, 720, 12, "text"), "", test::image_only_content(),
                                        test::helvetica_text(72, 720, 12, "   ")});
  EXPECT_EQ(test::error_of(read_page(pdf, 2)), texts::pdf_page_without_text(2));
  EXPECT_EQ(test::error_of(read_page(pdf, 3)), texts::pdf_page_without_text(3));
  EXPECT_EQ(test::error_of(read_page(pdf, 4)), texts::pdf_page_without_text(4));
}

TEST(PdfPageText, AtMost4096Pages) {
  const std::string content = test::helvetica_text(72, 720, 12, "same page");
  auto last = read_page(test::pdf_of_repeated(4'096, content), 4'096);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(last->pages, 4'096u);
  EXPECT_EQ(last->text, "same page\n" + std::string(kPageEnd));
  EXPECT_EQ(test::error_of(read_page(test::pdf_of_repeated(4'097, content), 1)), texts::kPdfTooManyPages);
  EXPECT_EQ(test::error_of(read_page(test::pdf_of({}), 1)), texts::kPdfNoPages);
}

// A page of `lines` lines of letters, as it is written and as poppler gives it back. The page is
// large so the glyphs can be big: poppler drops glyphs after the 50,000th under 3 points.
struct LongPage {
  std::string content;
  std::string text;
  double y = 4'980;

  void add(std::string_view letters, bool chinese = false) {
    content += chinese ? test::chinese_text(10, y, 14, letters) : test::helvetica_text(10, y, 14, letters);
    text += std::string(letters) + "\n";
    y -= 16;
  }
  std::string pdf() const {
    test::PdfOptions options;
    options.page_width = 9'000;
    options.page_height = 5'000;
    return test::pdf_of({content}, options);
  }
  std::string expected() const { return text + std::string(kPageEnd); }
};

// 257 lines of 509 letters: 131,070 bytes with the line feeds, 131,072 with the page's end.
LongPage page_of_131072_bytes() {
  LongPage page;
  for (int line = 0; line < 257; ++line) page.add(std::string(509, static_cast<char>('a' + line % 26)));
  return page;
}

TEST(PdfPageText, APageTextOver131072BytesIsCut) {
  const LongPage whole = page_of_131072_bytes();
  ASSERT_EQ(whole.expected().size(), 131'072u);
  auto kept = read_page(whole.pdf(), 1);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->text, whole.expected());

  LongPage longer = whole;
  longer.add("z");
  ASSERT_EQ(longer.expected().size(), 131'074u);
  auto cut = read_page(longer.pdf(), 1);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->text, longer.expected().substr(0, 131'036) + std::string(texts::kPdfCutNote));
  EXPECT_EQ(cut->text.size(), 131'072u);
}

TEST(PdfPageText, ACutNeverSplitsACharacter) {
  // 256 lines of 510 bytes, then a line whose "中" takes bytes 131,035 to 131,037.
  LongPage page;
  for (int line = 0; line < 256; ++line) page.add(std::string(509, 'x'));
  ASSERT_EQ(page.text.size(), 130'560u);
  page.add(std::string(475, 'y') + "中文字", /*chinese=*/true);
  page.add(std::string(509, 'w'));
  ASSERT_EQ(page.expected().substr(131'035, 3), "中");
  auto cut = read_page(page.pdf(), 1);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->text, page.expected().substr(0, 131'035) + std::string(texts::kPdfCutNote));
}

TEST(PdfPageText, CutRuleOnItsOwn) {
  std::string exact(131'072, 'a');
  cut_page_text(exact);
  EXPECT_EQ(exact.size(), 131'072u);
  // A four-byte character over the cut point moves it back to the character's start.
  std::string text = std::string(131'034, 'a') + "\xF0\x9F\x98\x80" + std::string(100, 'b');
  cut_page_text(text);
  EXPECT_EQ(text, std::string(131'034, 'a') + std::string(texts::kPdfCutNote));
  std::string shorter = "short";
  truncate_at_char_boundary(shorter, 10);
  EXPECT_EQ(shorter, "short");
}

TEST(PdfPageText, EncryptedFilesAreRefusedEvenWithAnEmptyPassword) {
  const std::string content = test::helvetica_text(72, 720, 12, "secret text");
  const std::string open_without_password = test::pdf_of({content}, {.encryption = test::PdfEncryption::empty_user_password});
  // The fixture is a sound encrypted file: poppler opens and decrypts it without a password.
  std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
      open_without_password.data(), static_cast<int>(open_without_password.size())));
  ASSERT_TRUE(document);
  ASSERT_FALSE(document->is_locked());
  ASSERT_TRUE(document->is_encrypted());
  std::unique_ptr<poppler::page> page(document->create_page(0));
  const auto text = page->text().to_utf8();
  ASSERT_NE(std::string(text.begin(), text.end()).find("secret text"), std::string::npos);

  EXPECT_EQ(test::error_of(read_page(open_without_password, 1)), texts::kPdfEncrypted);
  EXPECT_EQ(test::error_of(read_page(test::pdf_of({content}, {.encryption = test::PdfEncryption::user_password}), 1)),
            texts::kPdfEncrypted);
}

TEST(PdfPageText, DamagedFilesGiveAPageOrAText) {
  const std::string pdf = three_pages();
  EXPECT_EQ(test::error_of(read_page("", 1)), texts::kPdfUnreadable);
  EXPECT_EQ(test::error_of(read_page("not a PDF at all", 1)), texts::kPdfUnreadable);
  // Without its second half there is no catalog to find.
  EXPECT_EQ(test::error_of(read_page(pdf.substr(0, pdf.size() / 2), 1)), texts::kPdfUnreadable);
  // Without its trailer poppler rebuilds the cross-references from the objects.
  auto repaired = read_page(pdf.substr(0, pdf.size() - 40), 3);
  ASSERT_TRUE(repaired.has_value()) << repaired.error();
  EXPECT_EQ(repaired->text, "Page three\n" + std::string(kPageEnd));
  EXPECT_EQ(repaired->pages, 3u);
  // A page tree that lists itself among its kids: the loop is not followed.
  const std::string loop = test::pdf_of({test::helvetica_text(72, 720, 12, "loop")}, {.page_tree_loops = true});
  auto looped = read_page(loop, 1);
  ASSERT_TRUE(looped.has_value()) << looped.error();
  EXPECT_EQ(looped->text, "loop\n" + std::string(kPageEnd));
  EXPECT_EQ(looped->pages, 1u);
  EXPECT_EQ(test::error_of(read_page(loop, 2)), texts::pdf_page_out_of_range(1));
}

TEST(PdfPageText, AFileOver16MiBIsRefusedBeforeAnyChildStarts) {
  const PdfReaderProgram nowhere{"/nonexistent/reader", {}, {}};
  EXPECT_EQ(test::error_of(pdf_page_text(std::string(16'777'217, ' '), 1, nowhere)), texts::kPdfTooLarge);
  EXPECT_EQ(test::error_of(pdf_page_text("%PDF-1.7", 1, nowhere)), texts::kPdfUnreadable);
}

TEST(PdfReaderChild, FaultsBeforeAndAfterParsingTable) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"a crash before the document is parsed", {"crash-before"}, texts::kPdfUnreadable},
      {"a crash after", {"crash-after"}, texts::kPdfExtractFailed},
      {"no answer before the limit, before parsing", {"sleep-before"}, texts::kPdfUnreadable},
      {"no answer before the limit, after parsing", {"sleep-after"}, texts::kPdfExtractFailed},
      {"an answer that is not JSON", {"answer", "text"}, texts::kPdfExtractFailed},
      {"an unknown error code", {"answer", R"({"error":"burnt"})"}, texts::kPdfExtractFailed},
      {"a text over the page's limit", {"answer-text-of", "131073"}, texts::kPdfExtractFailed},
      {"a text of white space", {"answer", R"({"pages":1,"text":" \n"})"}, texts::kPdfExtractFailed},
      {"a page beyond the count it gives", {"answer", R"({"pages":0,"text":"x"})"}, texts::kPdfExtractFailed},
      {"a count over 4,096", {"answer", R"({"error":"page_out_of_range","pages":5000})"}, texts::kPdfExtractFailed},
      {"out of range for a page it holds", {"answer", R"({"error":"page_out_of_range","pages":3})"},
       texts::kPdfExtractFailed},
      {"unreadable said after parsing", {"answer", R"({"error":"unreadable"})"}, texts::kPdfExtractFailed},
      {"an answer without the parsed line", {"answer-unparsed", R"({"pages":1,"text":"x"})"}, texts::kPdfUnreadable},
      {"out of range of no pages", {"answer", R"({"error":"page_out_of_range","pages":0})"},
       texts::kPdfExtractFailed},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::error_of(pdf_page_text(three_pages(), 1, fault_child(row.arguments))), row.error);
  }
  // Each sleeper was killed at its two seconds, not left to run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // The child's sound claims pass, numbers filled in by the parent.
  auto sound = pdf_page_text(three_pages(), 2, fault_child({"answer", R"({"pages":3,"text":"two"})"}));
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->text, "two");
  auto longest = pdf_page_text(three_pages(), 1, fault_child({"answer-text-of", "131072"}));
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_EQ(longest->text.size(), 131'072u);
  EXPECT_EQ(test::error_of(pdf_page_text(three_pages(), 9, fault_child({"answer", R"({"error":"no_text"})"}))),
            texts::pdf_page_without_text(9));
}

// A reader that exhausts its memory meets its cap, not the machine's memory, after it said the
// document was parsed.
TEST(PdfReaderChild, MemoryExhaustedUnderTheCapIsAPageThatCouldNotBeExtracted) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  EXPECT_EQ(test::error_of(pdf_page_text(three_pages(), 1, fault_child({"exhaust-memory"}))), texts::kPdfExtractFailed);
}

// A reader whose parser broke and made a call outside its filter is killed by the filter, before
// or after it said the document was parsed.
TEST(PdfReaderChild, AChildKilledByItsFilterIsAFileThatCouldNotBeRead) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  for (const char* call : {"open", "connect", "exec", "fork"}) {
    SCOPED_TRACE(call);
    const PdfReaderProgram before{QUARVEL_CONFINEMENT_PROBE_EXE, {"pdf", call}, {}};
    EXPECT_EQ(test::error_of(pdf_page_text(three_pages(), 1, before)), texts::kPdfUnreadable);
    if (std::string_view(call) == "connect") continue;  // its argument is the port
    const PdfReaderProgram after{QUARVEL_CONFINEMENT_PROBE_EXE, {"pdf", "--say", "parsed", call}, {}};
    EXPECT_EQ(test::error_of(pdf_page_text(three_pages(), 1, after)), texts::kPdfExtractFailed);
  }
}

TEST(PdfReaderChild, AHangingChildBlocksOnlyItsOwnCall) {
  auto hanging = std::async(std::launch::async, [] {
    return pdf_page_text(three_pages(), 1, fault_child({"sleep-after"}, 15s));
  });
  // Meanwhile other pages read, while the hanging call still waits for its limit.
  for (int page = 1; page <= 3; ++page) EXPECT_TRUE(read_page(three_pages(), page).has_value());
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(hanging.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(test::error_of(hanging.get()), texts::kPdfExtractFailed);
}

TEST(PdfReaderChild, TheModeRefusesAMalformedRequest) {
  for (const char* request : {"x\n", "1 20\nshort", "1 99999999999\n"}) {
    SCOPED_TRACE(request);
    auto run = test::run_process(test::quarvel_exe(), {"--quarvel-pdf-text"}, request);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const std::string pdf = three_pages();
  auto run = test::run_process(test::quarvel_exe(), {"--quarvel-pdf-text"}, "2 " + std::to_string(pdf.size()) + "\n" + pdf);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "parsed\n{\"pages\":3,\"text\":\"第二页\\n\\n\\f\"}\n");
}

}  // namespace
}  // namespace quarvel
