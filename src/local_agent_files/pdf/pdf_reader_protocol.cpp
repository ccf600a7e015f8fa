#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

namespace quarvel {
namespace {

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
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string pdf_request_header(std::int64_t page, std::size_t size) {
  return std::to_string(page) + " " + std::to_string(size) + "\n";
}

Result<PdfRequest> read_pdf_request(int fd) {
  // The header a byte at a time, so that nothing of the body is read with it.
  std::string header;
  for (char c = 0; c != '\n';) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || header.size() > kMaxPdfRequestHeader) return fail("no request header");
    if (c != '\n') header += c;
  }
  const std::size_t space = header.find(' ');
  if (space == std::string::npos) return fail("malformed request header");
  const auto page = whole_number<std::int64_t>(std::string_view(header).substr(0, space));
  const auto size = whole_number<std::size_t>(std::string_view(header).substr(space + 1));
  if (!page || !size || *size > kMaxPdfBytes) return fail("malformed request header");

  PdfRequest request{.page = *page, .bytes = {}};
  std::size_t filled = 0;
  // The count handed to the callback can be the string's capacity (libstdc++ 12 passes 30 for
  // 16 to 29 bytes): read no more than announced.
  request.bytes.resize_and_overwrite(*size, [&](char* data, std::size_t) {
    while (filled < *size) {
      const ssize_t got = ::read(fd, data + filled, *size - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  });
  if (filled != *size) return fail("request body shorter than announced");
  char extra = 0;
  ssize_t more = 0;
  while ((more = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
  }
  if (more != 0) return fail("request body longer than announced");
  return request;
}

std::string write_pdf_answer(const PdfAnswer& answer) {
  if (answer.outcome == PdfOutcome::text) return write_json(Json{{"pages", answer.pages}, {"text", answer.text}});
  for (const auto& [outcome, code] : kErrorCodes) {
    if (outcome != answer.outcome) continue;
    Json line{{"error", code}};
    if (outcome == PdfOutcome::page_out_of_range) line["pages"] = answer.pages;
    return write_json(line);
  }
  return write_json(Json{{"error", "unreadable"}});
}

std::optional<PdfAnswer> read_pdf_answer(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  PdfAnswer answer;
  if (const auto pages = value.find("pages"); pages != value.end()) {
    const auto count = non_negative_integer(*pages);
    if (!count) return std::nullopt;
    answer.pages = static_cast<std::size_t>(*count);
  }
  if (const auto text = value.find("text"); text != value.end()) {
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
  return std::nullopt;
}

}  // namespace quarvel
