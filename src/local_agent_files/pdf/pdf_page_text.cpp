/*
 * Runs one PDF page request through a reader child and turns its answer into a page or a
 * user-facing error. pdf_page_text writes the request to the child's input, waits for the "parsed"
 * line and then one answer line, both under a single deadline. page_from then checks every claim
 * in the answer against the requested page and the parent's own limits, and any answer that does
 * not hold up becomes kExtractFailed.
 */
#include "local_agent_files/pdf/pdf_page_text.hpp"

#include "common/process/child_process.hpp"
#include "common/text.hpp"
#include "local_agent_files/pdf/pdf_reader_child.hpp"
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"
#include "local_agent_files/pdf/pdf_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// Fills the first "{}" with the decimal number, as in "这份 PDF 共有 12 页".
std::unexpected<std::string> refuse(std::string_view text, std::uint64_t number) {
  std::string filled(text);
  filled.replace(filled.find("{}"), 2, std::to_string(number));
  return fail(std::move(filled));
}

// The child's claims, checked against the request before they become a page or a text.
Result<PageText> page_from(const PdfAnswer& answer, std::int64_t page) {
  // A page count from the child counts only between 1 and kMaxPdfPages; absent, it reads as 0 and
  // fails this.
  const bool counted = answer.pages >= 1 && answer.pages <= kMaxPdfPages;
  const bool in_range = counted && page >= 1 && static_cast<std::uint64_t>(page) <= answer.pages;
  switch (answer.outcome) {
    case PdfOutcome::text:
      // A text answer is refused when the page lies outside the claimed count, the text is over
      // the page limit or it is blank.
      if (!in_range || answer.text.size() > kMaxPdfPageTextBytes || trim_white_space(answer.text).empty()) break;
      return PageText{answer.text, answer.pages};
    // Unreadable is expected only before the parsed line; after it, it is treated as a failed
    // extraction.
    case PdfOutcome::unreadable:  // said only in place of the parsed line
      break;
    case PdfOutcome::encrypted:
      return refuse(pdf_text::kEncrypted);
    case PdfOutcome::too_many_pages:
      // The limit shown is the parent's constant, not a number from the child.
      return refuse(pdf_text::kTooManyPages, kMaxPdfPages);
    case PdfOutcome::no_pages:
      return refuse(pdf_text::kNoPages);
    case PdfOutcome::page_out_of_range:
      // Believed only when the count is plausible and the requested page really lies outside it.
      if (!counted || in_range) break;
      return refuse(pdf_text::kPageOutOfRange, answer.pages);
    case PdfOutcome::extract_failed:
      return refuse(pdf_text::kExtractFailed);
    case PdfOutcome::no_text:
      if (page < 1) break;
      return refuse(pdf_text::kNoText, static_cast<std::uint64_t>(page));
  }
  return refuse(pdf_text::kExtractFailed);
}

}  // namespace

Result<PageText> pdf_page_text(std::string_view bytes, std::int64_t page, const PdfReaderProgram& program) {
  // Refused before any child starts, so an oversized file costs no process.
  if (bytes.size() > kMaxPdfBytes) return refuse(pdf_text::kTooLarge);
  auto spec = file_reader_spec(program, kPdfTextSwitch);
  if (!spec) return refuse(pdf_text::kUnreadable);
  const std::string header = pdf_request_header(page, bytes.size());
  spec->stdin_bytes = {header, bytes};
  // One deadline covers both reads, so the whole exchange is bounded by the reader's wall-clock
  // limit.
  const Deadline deadline = std::chrono::steady_clock::now() + file_reader_limits(program).wall_clock;
  // Dropping the handle on any way out kills the child.
  auto process = spawn(*spec);
  if (!process) return refuse(pdf_text::kUnreadable);
  // Reading at most the length of "parsed" keeps a child from sending a long first line.
  auto parsed = process->read_line(kPdfParsedLine.size(), deadline);
  if (!parsed || *parsed != kPdfParsedLine) return refuse(pdf_text::kUnreadable);
  // From here on, any failure is reported as an extraction failure, since the document was parsed.
  auto line = process->read_line(kMaxPdfAnswerBytes, deadline);
  if (!line) return refuse(pdf_text::kExtractFailed);
  const auto answer = read_pdf_answer(*line);
  if (!answer) return refuse(pdf_text::kExtractFailed);
  return page_from(*answer, page);
}

}  // namespace quarvel
