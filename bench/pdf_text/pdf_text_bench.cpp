// Every page of generated 1-, 20- and 200-page PDFs with Chinese text, and of a 20-page one in the
// standard CJK fonts (STSong-Light, KozMinPro-Regular-Acro, not embedded, read through poppler's
// tables) (the short ones read again until each side has 20 samples), read through the reader
// child (pdf_page_text: the child's start included) beside `pdftotext -f N -l N` of the same page,
// the sides interleaved page by page: ms per page, the ratio, and whether the texts are equal
// after white-space folding. Then the child's peak address space and resident memory and its
// time beside its limits (1 GiB, 30 s) on the largest cases, a well-formed PDF of nearly 16 MiB
// among them. Last, the text of a docx whose document part is 4 MiB beside `unzip -p` of that part.
//   bench_pdf_text [EXECUTABLE]    (default: the quarvel built beside it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "local_agent_files/office/office_package.hpp"
#include "local_agent_files/office/office_page_text.hpp"
#include "local_agent_files/pdf/pdf_page_text.hpp"
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"
#include "support/child_run.hpp"
#include "support/must.hpp"
#include "support/pdf_writer.hpp"
#include "support/zip_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quarvel::bench::must;
constexpr const char* kPdfToText = "/usr/bin/pdftotext";
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr double kAddressSpaceMib = 1024;
constexpr double kWallClockMs = 30'000;

// Lines cycle through this text's characters.
constexpr std::string_view kProse =
    "学习是一个循序渐进的过程每天坚持阅读和练习可以让知识逐渐积累我们在课堂上认真听讲课后及时复习"
    "遇到问题主动思考并向老师和同学请教这样才能不断进步数学物理化学生物历史地理语文英语都需要用心";

// The prose's characters, each three bytes of UTF-8.
std::vector<std::string> characters_of(std::string_view utf8) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < utf8.size(); i += 3) characters.emplace_back(utf8.substr(i, 3));
  return characters;
}

std::string prose_line(std::size_t seed, std::size_t characters) {
  static const std::vector<std::string> pieces = characters_of(kProse);
  std::string line;
  for (std::size_t i = 0; i < characters; ++i) line += pieces[(seed * 7 + i) % pieces.size()];
  return line;
}

// A page of a heading and 40 lines of 30 Chinese characters.
std::string chinese_page(std::size_t page) {
  std::string content = quarvel::test::helvetica_text(60, 800, 14, "Chapter " + std::to_string(page));
  for (std::size_t line = 0; line < 40; ++line) {
    content += quarvel::test::chinese_text(60, 770 - 18.0 * static_cast<double>(line), 14, prose_line(page * 40 + line, 30));
  }
  return content;
}

std::string chinese_pdf(std::size_t pages) {
  std::vector<std::string> contents;
  for (std::size_t page = 1; page <= pages; ++page) contents.push_back(chinese_page(page));
  return quarvel::test::pdf_of(contents);
}

// Pages as invoice and report software writes them: 20 lines in STSong-Light, 20 in
// KozMinPro-Regular-Acro, neither embedded nor mapped to Unicode in the file.
std::string standard_cjk_pdf(std::size_t pages) {
  using quarvel::test::StandardCjkFont;
  std::vector<std::string> contents;
  for (std::size_t page = 1; page <= pages; ++page) {
    std::string content;
    for (std::size_t line = 0; line < 40; ++line) {
      const auto font = line < 20 ? StandardCjkFont::song : StandardCjkFont::mincho;
      content += quarvel::test::standard_cjk_text(font, 60, 790 - 18.0 * static_cast<double>(line), 14,
                                                  prose_line(page * 40 + line, 30));
    }
    contents.push_back(std::move(content));
  }
  quarvel::test::PdfOptions options;
  options.standard_cjk_fonts = true;
  return quarvel::test::pdf_of(contents, options);
}

std::string folded(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("quarvel-bench-" + name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

void compare_pages(const quarvel::PdfReaderProgram& child, const char* label, const std::string& pdf,
                   std::size_t pages, bool have_pdftotext) {
  const auto file = write_temp("pages.pdf", pdf);
  std::vector<double> ours, theirs;
  std::size_t equal = 0;
  // At least 20 samples a side: a short document is read again from its first page.
  const std::size_t reads = std::max<std::size_t>(pages, 20);
  for (std::size_t read = 0; read < reads; ++read) {
    const std::size_t page = read % pages + 1;
    auto start = Clock::now();
    const auto text = must(quarvel::pdf_page_text(pdf, static_cast<std::int64_t>(page), child)).text;
    ours.push_back(ms_since(start));
    if (!have_pdftotext) continue;
    start = Clock::now();
    const std::string reference = quarvel::bench::round_trip(
        {kPdfToText, "-q", "-enc", "UTF-8", "-f", std::to_string(page), "-l", std::to_string(page), file.string(), "-"}, "");
    theirs.push_back(ms_since(start));
    equal += read < pages && folded(text) == folded(reference) ? 1 : 0;
  }
  std::filesystem::remove(file);
  std::printf("%3zu pages%s (%7.1f KiB): child %7.2f ms/page (median %7.2f)", pages, label,
              static_cast<double>(pdf.size()) / 1024, mean(ours), median(ours));
  if (have_pdftotext) {
    std::printf(" | pdftotext %7.2f ms/page (median %7.2f) | %.2fx | equal text %zu/%zu\n", mean(theirs),
                median(theirs), mean(ours) / mean(theirs), equal, pages);
  } else {
    std::printf(" | pdftotext not installed\n");
  }
}

void peaks_against_limits(const std::string& exe, const quarvel::PdfReaderProgram& child, const char* label,
                          const std::string& pdf, std::int64_t page) {
  const std::string request = quarvel::pdf_request_header(page, pdf.size()) + pdf;
  const auto peak = quarvel::bench::traced_peak({exe, "--quarvel-pdf-text"}, request, std::uint64_t{1} << 30);
  const bool answered = peak.output.starts_with("parsed\n{\"pages\"");
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    must(quarvel::pdf_page_text(pdf, page, child));
    times.push_back(ms_since(start));
  }
  const double ms = median(times);
  std::printf("%-34s %6.1f MiB: address space %6.1f of %4.0f MiB (%4.1f%%), resident %6.1f MiB, time %7.1f of %5.0f ms"
              " (%5.2f%%)%s\n",
              label, static_cast<double>(pdf.size()) / 1048576, peak.virtual_mib, kAddressSpaceMib,
              100 * peak.virtual_mib / kAddressSpaceMib, peak.resident_mib, ms, kWallClockMs, 100 * ms / kWallClockMs,
              answered ? "" : "  (no answer under the limit!)");
}

// Pages of dense text until the file is just under 16 MiB.
std::string largest_pdf() {
  std::vector<std::string> contents;
  std::size_t size = 0;
  for (std::size_t page = 1; page <= quarvel::kMaxPdfPages; ++page) {
    std::string content = chinese_page(page) + chinese_page(page + 1'000'000);
    size += content.size() + 300;
    if (size > quarvel::kMaxPdfBytes - 65'536) break;
    contents.push_back(std::move(content));
  }
  std::string pdf = quarvel::test::pdf_of(contents);
  while (pdf.size() > quarvel::kMaxPdfBytes) {
    contents.pop_back();
    pdf = quarvel::test::pdf_of(contents);
  }
  return pdf;
}

// One page of 131,072 bytes of text, the most a page keeps.
std::string densest_pdf() {
  std::string content;
  double y = 4'980;
  for (int line = 0; line < 257; ++line, y -= 16) {
    content += quarvel::test::chinese_text(10, y, 14, prose_line(static_cast<std::size_t>(line), 170));
  }
  quarvel::test::PdfOptions options;
  options.page_width = 9'000;
  options.page_height = 5'000;
  return quarvel::test::pdf_of({content}, options);
}

void docx_beside_unzip(bool have_unzip) {
  std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
  const std::string tail = "</w:body></w:document>";
  for (std::size_t paragraph = 0;; ++paragraph) {
    const std::string next = "<w:p><w:r><w:t>" + prose_line(paragraph, 60) + "</w:t></w:r></w:p>";
    if (xml.size() + next.size() + tail.size() > quarvel::kMaxOfficePartBytes) break;
    xml += next;
  }
  xml += tail;
  const std::string docx = quarvel::test::zip_of({{"word/document.xml", xml}});
  const auto file = write_temp("part.docx", docx);
  std::vector<double> page_ms, part_ms, unzip_ms;
  std::string unzipped;
  for (int run = 0; run < 20; ++run) {
    auto start = Clock::now();
    const auto page = must(quarvel::office_page_text(docx, "docx", 1));
    page_ms.push_back(ms_since(start));
    start = Clock::now();
    auto package = must(quarvel::OfficePackage::open(docx));
    const auto part = must(quarvel::read_zip_part(package, "word/document.xml"));
    part_ms.push_back(ms_since(start));
    if (part != xml || page.pages < 1) std::printf("the part read back differs!\n");
    if (!have_unzip) continue;
    start = Clock::now();
    unzipped = quarvel::bench::round_trip({kUnzip, "-p", file.string(), "word/document.xml"}, "");
    unzip_ms.push_back(ms_since(start));
  }
  std::filesystem::remove(file);
  std::printf("docx part of %.2f MiB (%.1f KiB packed): page text %6.2f ms, part alone %6.2f ms",
              static_cast<double>(xml.size()) / 1048576, static_cast<double>(docx.size()) / 1024, median(page_ms),
              median(part_ms));
  if (have_unzip) {
    std::printf(" | unzip -p %6.2f ms (a process) | part/unzip %.2fx%s\n", median(unzip_ms),
                median(part_ms) / median(unzip_ms), unzipped == xml ? "" : "  (unzip gave other bytes!)");
  } else {
    std::printf(" | unzip not installed\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  const quarvel::PdfReaderProgram child{exe, {"--quarvel-pdf-text"}, {}};
  const bool have_pdftotext = std::filesystem::exists(kPdfToText);
  const bool have_unzip = std::filesystem::exists(kUnzip);
  std::printf("every page through %s --quarvel-pdf-text, beside %s\n", exe.c_str(), kPdfToText);
  for (const std::size_t pages : {1, 20, 200}) compare_pages(child, "", chinese_pdf(pages), pages, have_pdftotext);
  compare_pages(child, ", standard CJK fonts", standard_cjk_pdf(20), 20, have_pdftotext);

  std::printf("the child's peaks against its limits (1 GiB address space, 30 s):\n");
  const std::string two_hundred = chinese_pdf(200);
  peaks_against_limits(exe, child, "200 pages, page 200", two_hundred, 200);
  const std::string largest = largest_pdf();
  const auto largest_pages = static_cast<std::int64_t>(must(quarvel::pdf_page_text(largest, 1, child)).pages);
  peaks_against_limits(exe, child, ("largest: " + std::to_string(largest_pages) + " pages, last page").c_str(), largest,
                       largest_pages);
  peaks_against_limits(exe, child, "one page of 131,072 bytes of text", densest_pdf(), 1);

  docx_beside_unzip(have_unzip);
  return 0;
}
