#pragma once
// The exchange with the PDF reader child, a mode of this executable. The parent writes one
// request, "<page> <size>\n" followed by exactly <size> bytes of PDF, and closes the child's
// input. The child answers on its output with the line "parsed" once the document is parsed,
// then with one JSON line: {"pages":N,"text":T} or {"error":CODE} (with "pages" for
// "page_out_of_range"). The parent owns every text shown to the user: it trusts no text,
// number or code of the child before checking it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxPdfBytes = 16'777'216;
inline constexpr std::size_t kMaxPdfPages = 4'096;
inline constexpr std::size_t kMaxPdfPageTextBytes = 131'072;
inline constexpr std::string_view kPdfParsedLine = "parsed";
// Longest answer line: a page text whose every byte is escaped, and the rest.
inline constexpr std::size_t kMaxPdfAnswerBytes = 6 * kMaxPdfPageTextBytes + 4'096;

enum class PdfOutcome { text, unreadable, encrypted, too_many_pages, no_pages, page_out_of_range, extract_failed, no_text };

struct PdfAnswer {
  PdfOutcome outcome = PdfOutcome::unreadable;
  std::size_t pages = 0;  // for text and page_out_of_range
  std::string text;       // for text
};

struct PdfRequest {
  std::int64_t page = 0;
  std::string bytes;
};

std::string pdf_request_header(std::int64_t page, std::size_t size);
// Reads the whole request from the descriptor, which blocks (common/sized_request.hpp, at most
// kMaxPdfBytes; a page that is no whole number: an error).
Result<PdfRequest> read_pdf_request(int fd);

// The answer line, without its line feed.
std::string write_pdf_answer(const PdfAnswer& answer);
// The answer as sent, before any check of what it claims.
std::optional<PdfAnswer> read_pdf_answer(std::string_view line);

}  // namespace quarvel
