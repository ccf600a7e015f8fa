/*
 * Encodes and decodes both directions of the PDF reader exchange. The parent builds the request
 * header; the child reads the whole sized request and takes its word as the page number. The child
 * writes its answer as one JSON object, and the parent reads it back into a PdfAnswer without
 * judging its claims. kErrorCodes holds the error codes used in both directions, so writer and
 * reader share the same names.
 */
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "common/sized_request.hpp"

namespace quarvel {
namespace {

// The text outcome has no code here: it is sent as a "text" member, not as an "error".
constexpr std::array<std::pair<PdfOutcome, std::string_view>, 7> kErrorCodes{{
    {PdfOutcome::unreadable, "unreadable"},
    {PdfOutcome::encrypted, "encrypted"},
    {PdfOutcome::too_many_pages, "too_many_pages"},
    {PdfOutcome::no_pages, "no_pages"},
    {PdfOutcome::page_out_of_range, "page_out_of_range"},
    {PdfOutcome::extract_failed, "extract_failed"},
    {PdfOutcome::no_text, "no_text"},
}};

template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty input, a value out of range for T or any trailing byte gives nullopt; for a signed T a
  // leading "-" is accepted.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string pdf_request_header(std::int64_t page, std::size_t size) {
  return sized_request_header(std::to_string(page), size);
}

Result<PdfRequest> read_pdf_request(int fd) {
  auto request = read_sized_request(fd, kMaxPdfBytes);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto page = whole_number<std::int64_t>(request->word);
  // Any 64-bit page number is accepted here, zero and negative ones included; read_pdf_page does
  // the range check.
  if (!page) return fail("malformed request header");
  return PdfRequest{.page = *page, .bytes = std::move(request->body)};
}

std::string write_pdf_answer(const PdfAnswer& answer) {
  if (answer.outcome == PdfOutcome::text) return write_json(Json{{"pages", answer.pages}, {"text", answer.text}});
  for (const auto& [outcome, code] : kErrorCodes) {
    if (outcome != answer.outcome) continue;
    Json line{{"error", code}};
    // Only page_out_of_range carries a count beside its code.
    if (outcome == PdfOutcome::page_out_of_range) line["pages"] = answer.pages;
    return write_json(line);
  }
  // An outcome found neither as text nor in the table goes out as "unreadable".
  return write_json(Json{{"error", "unreadable"}});
}

std::optional<PdfAnswer> read_pdf_answer(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  PdfAnswer answer;
  if (const auto pages = value.find("pages"); pages != value.end()) {
    // A count that is not a non-negative integer spoils the whole answer; an absent one leaves
    // pages at 0.
    const auto count = non_negative_integer(*pages);
    if (!count) return std::nullopt;
    answer.pages = static_cast<std::size_t>(*count);
  }
  if (const auto text = value.find("text"); text != value.end()) {
    // An object with both "text" and "error", or a "text" that is not a string, is rejected.
    if (!text->is_string() || value.contains("error")) return std::nullopt;
    answer.outcome = PdfOutcome::text;
    answer.text = text->get<std::string>();
    return answer;
  }
  const auto error = value.find("error");
  if (error == value.end() || !error->is_string()) return std::nullopt;
  for (const auto& [outcome, code] : kErrorCodes) {
    if (code == error->get_ref<const std::string&>()) {
      answer.outcome = outcome;
      return answer;
    }
  }
  // An error code outside the table is rejected rather than mapped to a default.
  return std::nullopt;
}

}  // namespace quarvel
