#pragma once
// PDFs written by the tests and benchmarks: a catalog, a page tree, real cross-reference
// offsets, Helvetica for ASCII text and a Type0 font (Identity-H, CID = UTF-16 code unit) with a
// ToUnicode map for Chinese. The fonts are not embedded: text extraction needs only the maps.
// On request, also a form's text field, and the standard CJK fonts that office and report software names without
// embedding them or giving a ToUnicode map: their text reads only through the reader's own CJK
// tables (poppler-data).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::test {

// Content-stream pieces: one line of text at (x, y) in points.
std::string helvetica_text(double x, double y, double size, std::string_view ascii);
std::string chinese_text(double x, double y, double size, std::string_view utf8);

enum class StandardCjkFont {
  song,    // STSong-Light, UniGB-UCS2-H (Adobe-GB1)
  mincho,  // KozMinPro-Regular-Acro, UniJIS-UCS2-H (Adobe-Japan1)
};
// Text of the Basic Multilingual Plane in one of them (PdfOptions::standard_cjk_fonts).
std::string standard_cjk_text(StandardCjkFont font, double x, double y, double size, std::string_view utf8);
// A 2 × 2 grey image drawn over the page, and no text.
std::string image_only_content();

enum class PdfEncryption {
  none,
  empty_user_password,  // RC4 40-bit, opens without a password (only the owner has one)
  user_password,        // RC4 40-bit, a password needed to open
};

struct PdfOptions {
  PdfEncryption encryption = PdfEncryption::none;
  bool page_tree_loops = false;  // the root of the page tree lists itself among its kids
  // In points. Large pages hold much text at a legible size: poppler keeps only the first
  // 50,000 glyphs under 3 points.
  double page_width = 595;
  double page_height = 842;
  // The pages' resources name the standard CJK fonts too.
  bool standard_cjk_fonts = false;
  // Set: the first page holds a text field of the document's form with this value (UTF-8), in
  // Helvetica ("/Helv") and without an appearance stream, and the form asks the reader to make
  // the fields' appearances (NeedAppearances). A value with characters Helvetica lacks sends the
  // reader to look for a system font that has them.
  std::optional<std::string> text_field_value = std::nullopt;
};

// One page per content stream; an empty content: a page without contents.
std::string pdf_of(const std::vector<std::string>& contents, const PdfOptions& options = {});
// `pages` pages that all draw one shared content stream.
std::string pdf_of_repeated(std::size_t pages, const std::string& content);

}  // namespace quarvel::test
