#include "local_agent_files/pdf/pdf_page_reader.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>

#include "common/text.hpp"
#include "local_agent_files/pdf/pdf_texts.hpp"

namespace quarvel {
namespace {

PdfAnswer refused(PdfOutcome outcome, std::size_t pages = 0) { return PdfAnswer{outcome, pages, {}}; }

// The smallest document poppler opens without a repair: a catalog and an empty page tree.
constexpr std::string_view kHeldDocument =
    "%PDF-1.4\n"
    "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
    "2 0 obj <</Type/Pages/Kids[]/Count 0>> endobj\n"
    "xref\n0 3\n0000000000 65535 f \n0000000009 00000 n \n0000000054 00000 n \n"
    "trailer <</Size 3/Root 1 0 R>>\nstartxref\n100\n%%EOF\n";

// Keeps poppler's global state alive, so that no later document builds it again.
poppler::document* held_document = nullptr;

}  // namespace

void prepare_pdf_library() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  // Never freed: the process ends without tearing poppler down. Read as well as written, so that
  // the optimiser keeps the pointer and a leak checker finds the document reachable.
  if (held_document == nullptr) {
    held_document =
        poppler::document::load_from_raw_data(kHeldDocument.data(), static_cast<int>(kHeldDocument.size()));
  }
  // A page's text reaches us through iconv, whose modules are found the first time.
  (void)poppler::ustring::from_latin1("ready").to_utf8();
}

PdfAnswer read_pdf_page(std::string_view bytes, std::int64_t page, const std::function<void()>& parsed) {
  if (bytes.size() > kMaxPdfBytes) return refused(PdfOutcome::unreadable);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return refused(PdfOutcome::unreadable);
  parsed();
  // A document that needs a password opens locked, and poppler then calls it not encrypted.
  if (document->is_locked() || document->is_encrypted()) return refused(PdfOutcome::encrypted);

  const int count = document->pages();
  if (count > static_cast<int>(kMaxPdfPages)) return refused(PdfOutcome::too_many_pages);
  if (count <= 0) return refused(PdfOutcome::no_pages);
  const auto pages = static_cast<std::size_t>(count);
  if (page < 1 || static_cast<std::uint64_t>(page) > pages) {
    return refused(PdfOutcome::page_out_of_range, pages);
  }

  std::unique_ptr<poppler::page> one(document->create_page(static_cast<int>(page - 1)));
  if (!one) return refused(PdfOutcome::extract_failed);
  // Reading order, as pdftotext gives it: no padding to keep columns in place.
  const poppler::byte_array utf8 =
      one->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text = to_valid_utf8(std::string_view(utf8.data(), utf8.size()));
  if (trim_white_space(text).empty()) return refused(PdfOutcome::no_text);
  cut_page_text(text);
  return PdfAnswer{PdfOutcome::text, pages, std::move(text)};
}

void truncate_at_char_boundary(std::string& text, std::size_t length) {
  if (text.size() > length) text.resize(length);
}

void cut_page_text(std::string& text) {
  if (text.size() <= kMaxPdfPageTextBytes) return;
  truncate_at_char_boundary(text, prefix_bytes(text, kPdfCutBytes).size());
  text += '\n';
  text += pdf_text::kCutNote;
}

}  // namespace quarvel
