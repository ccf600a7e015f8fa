#pragma once
// The work of the PDF reader child, over poppler: parse the document, refuse an encrypted one,
// count its pages, and take one page's text in reading order, cut when over-long. Poppler may
// crash or loop on a hostile file, so only the child runs this (pdf_page_text starts it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

namespace quarvel {

// Where an over-long page text is cut: the last character boundary at or below this byte.
inline constexpr std::size_t kPdfCutBytes = 131'036;

// Where poppler reads its character tables (Debian's poppler-data; libpoppler's data folder).
// A page in a standard CJK font that the PDF does not embed (STSong-Light, KozMinPro...) opens
// the font's tables there when it is first read, never before.
inline constexpr std::string_view kPopplerDataFolder = "/usr/share/poppler";

// Once per process, before any document: keeps poppler's diagnostics off standard error, builds
// poppler's global state (which reads its data folders) with a small document of our own that is
// held until the process ends, so that no later document builds it again, and has iconv find its
// modules. After it, reading a page opens no file but those tables, read-only.
void prepare_pdf_library();

// `parsed` runs once the document is parsed, before anything else is read of it.
PdfAnswer read_pdf_page(std::string_view bytes, std::int64_t page, const std::function<void()>& parsed);

// Shortens the text to `length` bytes, which must fall on a character boundary; a text that is
// not longer stays as it is.
void truncate_at_char_boundary(std::string& text, std::size_t length);

// A text over kMaxPdfPageTextBytes cut before the character that spans kPdfCutBytes, with a line
// feed and the cut note after it (kMaxPdfPageTextBytes at most in all); a shorter one as it is.
void cut_page_text(std::string& text);

}  // namespace quarvel
