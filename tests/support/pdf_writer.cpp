/*
 * Builds small PDF files in memory for tests. Callers write page content streams with the text
 * helpers, and pdf_of or pdf_of_repeated lay them out as numbered objects through a Writer, which
 * can encrypt strings and streams with RC4 under the standard security handler and serializes
 * everything with a cross-reference table and a trailer. Objects 1 to 13 are fixed: catalog, page
 * tree and fonts. Pages, streams and the form field take numbers from 14 on. finish_tree must come
 * last, because it writes the catalog, the page tree and the fonts and then calls finish, which
 * appends the encryption dictionary and lays out the whole file.
 */
#include "support/pdf_writer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace quarvel::test {
namespace {

// Object numbers of the parts every document has; pages and their contents follow.
constexpr int kCatalog = 1;
constexpr int kPages = 2;
constexpr int kHelvetica = 3;
constexpr int kChineseFont = 4;
constexpr int kChineseCidFont = 5;
constexpr int kToUnicode = 6;
constexpr int kDescriptor = 7;
// Each standard CJK font: its Type0 font, its CID font and its descriptor.
constexpr int kSongFont = 8;
// Song takes objects 8 to 10 and Mincho 11 to 13, which is why the free numbers start at 14.
constexpr int kMinchoFont = 11;
constexpr int kFirstFree = 14;

// 32 bytes, two of them NUL.
constexpr std::string_view kPasswordPad{
    "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
    "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
    32};
// The same 16 bytes go into the file key and, as hex, into both /ID entries of the trailer, so a
// reader derives the same key from the trailer that was used for writing.
constexpr std::string_view kFileId = "quarvel-test-id!";  // 16 bytes
// Written as /P in the encryption dictionary and, as the four little-endian bytes of its 32-bit
// value, into the file key; both uses read this one constant, so they always agree.
constexpr std::int32_t kPermissions = -44;

// Fixed-point with three decimals, never an exponent: 612 becomes 612.000 and 0.5 becomes 0.500.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Uppercase, two digits per byte, high nibble first: the byte 0xAB becomes AB.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// UTF-8 to UTF-16 code units, written big-endian: the two-byte codes of Identity-H and of the
// UCS-2 CMaps.
std::string utf16_big_endian(std::string_view utf8) {
  std::string codes;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length: "中" is E4 B8 AD, so lead 0xE4 means 3 bytes and the mask
    // 0xFF >> 4 keeps 0x4; adding 0x38, then 0x2D, six bits at a time gives 0x138 and then 0x4E2D.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    auto unit = [&](std::uint32_t u) {
      codes += static_cast<char>(u >> 8);
      codes += static_cast<char>(u & 0xFF);
    };
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose
    // top bits give D83D and whose low ten bits give DE00.
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  }
  return codes;
}

// Returns the raw 16-byte digest, not hex; callers cut it to 5 or 10 bytes.
std::string md5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Key schedule, then a keystream XORed into a copy of the data, so one call both encrypts and
// decrypts. The key repeats cyclically over the 256 setup steps, so both the 5-byte file key and
// the 10-byte object keys work.
std::string rc4(std::string_view key, std::string_view data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  for (std::size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 255;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  for (std::size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 255]);
  }
  return out;
}

// Appends the fixed 32-byte pad and keeps the first 32 bytes: an empty password gives the pad
// itself, and "user" gives its 4 bytes followed by the pad's first 28.
std::string padded(std::string_view password) {
  return (std::string(password) + std::string(kPasswordPad)).substr(0, 32);
}

// Low byte first: little_endian(14, 3) gives the bytes 0E 00 00.
std::string little_endian(std::uint32_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The standard security handler, revision 2: the /O and /U entries and the file key.
struct Security {
  std::string owner_entry;
  std::string user_entry;
  std::string key;

  // The /O entry must exist before the file key, because the key hashes it; /U is then the pad
  // encrypted with that key, so it depends on both passwords.
  Security(std::string_view user, std::string_view owner) {
    owner_entry = rc4(md5(padded(owner)).substr(0, 5), padded(user));
    key = md5(padded(user) + owner_entry + little_endian(static_cast<std::uint32_t>(kPermissions), 4) +
              std::string(kFileId))
              .substr(0, 5);
    user_entry = rc4(key, kPasswordPad);
  }
  // Per-object key: the file key, the object number's low three bytes and generation 0 in two
  // bytes, hashed and cut to 10 bytes. Each string and stream must be encrypted with its own
  // object's number, or a reader decrypts it into different bytes.
  std::string object_key(int object) const {
    return md5(key + little_endian(static_cast<std::uint32_t>(object), 3) + little_endian(0, 2)).substr(0, 10);
  }
};

std::string to_unicode_map() {
  // CID = UTF-16 code unit: one range per high byte, surrogates left out, at most 100 a block.
  std::vector<std::string> ranges;
  // Of the 256 high bytes, 0xD8 to 0xDF are skipped, leaving 248 ranges, which the loop below
  // writes in blocks of 100, 100 and 48.
  for (int high = 0; high < 256; ++high) {
    if (high >= 0xD8 && high <= 0xDF) continue;
    // For the high byte 0x4E this gives the range <4E00> <4EFF> <4E00>, so every code in it maps
    // to the same UTF-16 unit.
    const std::string h = hex(std::string(1, static_cast<char>(high)));
    ranges.push_back("<" + h + "00> <" + h + "FF> <" + h + "00>\n");
  }
  std::string map =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (std::size_t start = 0; start < ranges.size(); start += 100) {
    const std::size_t count = std::min<std::size_t>(100, ranges.size() - start);
    map += std::to_string(count) + " beginbfrange\n";
    for (std::size_t i = start; i < start + count; ++i) map += ranges[i];
    map += "endbfrange\n";
  }
  return map + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

class Writer {
 public:
  // Both encrypted variants use "owner" as the owner password; they differ only in the user
  // password, empty in one case and "user" in the other.
  explicit Writer(const PdfOptions& options) {
    if (options.encryption == PdfEncryption::empty_user_password) security_.emplace("", "owner");
    if (options.encryption == PdfEncryption::user_password) security_.emplace("user", "owner");
  }

  // Hands out numbers from 14 upward; the fixed objects 1 to 13 are filled with put directly and
  // never reserved.
  int reserve() { return next_++; }

  // Object n is stored at index n-1 and the vector grows to fit. A slot that is never filled stays
  // an empty body and is still written out as an object.
  void put(int object, std::string body) {
    if (bodies_.size() < static_cast<std::size_t>(object)) bodies_.resize(static_cast<std::size_t>(object));
    bodies_[static_cast<std::size_t>(object) - 1] = std::move(body);
  }

  // A string literal, encrypted for its object when the document is.
  std::string literal(int object, std::string_view text) const {
    // Plain text goes out unescaped, so it must not contain parentheses or backslashes; encrypted
    // text is written as hex, where any byte is allowed.
    if (!security_) return "(" + std::string(text) + ")";
    return "<" + hex(rc4(security_->object_key(object), text)) + ">";
  }

  // Any bytes, as a hexadecimal string, encrypted for its object when the document is.
  std::string hex_string(int object, std::string_view bytes) const {
    return "<" + hex(security_ ? rc4(security_->object_key(object), bytes) : std::string(bytes)) + ">";
  }

  // /Length counts the encrypted bytes, which RC4 keeps at the size of the input.
  void put_stream(int object, std::string_view dictionary, std::string_view data) {
    const std::string bytes = security_ ? rc4(security_->object_key(object), data) : std::string(data);
    put(object, "<< " + std::string(dictionary) + " /Length " + std::to_string(bytes.size()) + " >>\nstream\n" +
                    bytes + "\nendstream");
  }

  // The encryption dictionary is reserved here, after every other object, so it gets the highest
  // number; it goes through put and so is never encrypted itself. Each offset is recorded just
  // before its object is appended, so the xref entries match the bytes.
  std::string finish() {
    std::string trailer_extra;
    if (security_) {
      const int encrypt = reserve();
      put(encrypt, "<< /Filter /Standard /V 1 /R 2 /O <" + hex(security_->owner_entry) + "> /U <" +
                       hex(security_->user_entry) + "> /P " + std::to_string(kPermissions) + " >>");
      trailer_extra = " /Encrypt " + std::to_string(encrypt) + " 0 R";
    }
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
      char line[24];
      // Each entry is exactly 20 bytes: a ten-digit offset, a space, generation 00000, a space, n,
      // a space and a newline.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
      out += line;
    }
    // /Size is the object count plus one, for entry 0, the head of the free list written above.
    out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root 1 0 R /ID [<" + hex(kFileId) + "> <" +
           hex(kFileId) + ">]" + trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  int next_ = kFirstFree;
  std::vector<std::string> bodies_;
  std::optional<Security> security_;
};

// One standard CJK font as it appears in the file: the first of its three object numbers, its
// resource name on the page, its base font name, its CMap, and the ordering and supplement of its
// character collection.
struct StandardFont {
  int object;
  std::string_view resource;
  std::string_view name;
  std::string_view cmap;
  std::string_view ordering;
  int supplement;
};

// Any value other than song yields mincho.
const StandardFont& standard_font(StandardCjkFont font) {
  static const StandardFont song{kSongFont, "/F3", "STSong-Light", "UniGB-UCS2-H", "GB1", 2};
  static const StandardFont mincho{kMinchoFont, "/F4", "KozMinPro-Regular-Acro", "UniJIS-UCS2-H", "Japan1", 4};
  return font == StandardCjkFont::song ? song : mincho;
}

// Writes the Type0 font, the CID font and the descriptor at object, object+1 and object+2; the
// descriptor has no FontFile entry, so no font program is embedded.
void put_standard_font(Writer& writer, const StandardFont& font) {
  const int cid_font = font.object + 1, descriptor = font.object + 2;
  const std::string name(font.name);
  writer.put(font.object, "<< /Type /Font /Subtype /Type0 /BaseFont /" + name + " /Encoding /" + std::string(font.cmap) +
                              " /DescendantFonts [" + std::to_string(cid_font) + " 0 R] >>");
  writer.put(cid_font, "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" + name + " /CIDSystemInfo << /Registry " +
                           writer.literal(cid_font, "Adobe") + " /Ordering " +
                           writer.literal(cid_font, font.ordering) + " /Supplement " +
                           std::to_string(font.supplement) + " >> /FontDescriptor " + std::to_string(descriptor) +
                           " 0 R /DW 1000 >>");
  writer.put(descriptor, "<< /Type /FontDescriptor /FontName /" + name +
                             " /Flags 6 /FontBBox [0 -141 1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120"
                             " /CapHeight 880 /StemV 80 >>");
}

// All fonts are written on every document, while pages reference the standard CJK fonts only when
// standard_cjk_fonts is set.
void put_fonts(Writer& writer) {
  writer.put(kHelvetica, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  // Under Identity-H the two-byte codes from chinese_text are CIDs, and the ToUnicode map at
  // object 6 turns each CID back into the same UTF-16 unit; that is how text extraction recovers
  // the characters without any embedded font.
  writer.put(kChineseFont, "<< /Type /Font /Subtype /Type0 /BaseFont /QuarvelTestCJK /Encoding /Identity-H"
                           " /DescendantFonts [" + std::to_string(kChineseCidFont) + " 0 R] /ToUnicode " +
                               std::to_string(kToUnicode) + " 0 R >>");
  writer.put(kChineseCidFont, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /QuarvelTestCJK /CIDSystemInfo"
                              " << /Registry " + writer.literal(kChineseCidFont, "Adobe") + " /Ordering " +
                                  writer.literal(kChineseCidFont, "Identity") +
                                  " /Supplement 0 >> /FontDescriptor " + std::to_string(kDescriptor) +
                                  " 0 R /DW 1000 /CIDToGIDMap /Identity >>");
  writer.put_stream(kToUnicode, "", to_unicode_map());
  writer.put(kDescriptor, "<< /Type /FontDescriptor /FontName /QuarvelTestCJK /Flags 4 /FontBBox [0 -120 1000 880]"
                          " /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>");
  for (const auto font : {StandardCjkFont::song, StandardCjkFont::mincho}) put_standard_font(writer, standard_font(font));
}

// Every page lists /F1 and /F2, and /F3 and /F4 only with standard_cjk_fonts. contents is pasted
// into the dictionary unchanged, so it must begin with a space or be empty.
std::string page_object(const std::string& contents, const PdfOptions& options) {
  std::string fonts = "/F1 " + std::to_string(kHelvetica) + " 0 R /F2 " + std::to_string(kChineseFont) + " 0 R";
  if (options.standard_cjk_fonts) {
    for (const auto font : {StandardCjkFont::song, StandardCjkFont::mincho}) {
      fonts += " " + std::string(standard_font(font).resource) + " " + std::to_string(standard_font(font).object) + " 0 R";
    }
  }
  return "<< /Type /Page /Parent " + std::to_string(kPages) + " 0 R /MediaBox [0 0 " + number(options.page_width) +
         " " + number(options.page_height) + "] /Resources << /Font << " + fonts + " >> >>" + contents + " >>";
}

// The widget of a text field in Helvetica on `page`, with `value` and no appearance stream.
void put_text_field(Writer& writer, int field, int page, std::string_view value) {
  // The value is UTF-16 big-endian with a leading FE FF byte-order mark, and hex_string encrypts
  // the mark together with the text.
  writer.put(field, "<< /Type /Annot /Subtype /Widget /FT /Tx /T " + writer.literal(field, "applicant") + " /V " +
                        writer.hex_string(field, "\xFE\xFF" + utf16_big_endian(value)) +
                        " /Rect [72 600 360 620] /DA " + writer.literal(field, "/Helv 12 Tf 0 g") + " /P " +
                        std::to_string(page) + " 0 R /F 4 >>");
}

// `field`: the form's one text field, or 0 for a document without a form.
std::string finish_tree(Writer& writer, const std::vector<int>& pages, bool loops, int field = 0) {
  std::string kids;
  // With loops the page tree lists itself as its first kid, which makes a cycle; /Count still
  // counts only the real pages.
  if (loops) kids += std::to_string(kPages) + " 0 R ";
  for (const int page : pages) kids += std::to_string(page) + " 0 R ";
  std::string form;
  if (field != 0) {
    // The default appearance string sits inside the catalog, so it is encrypted with the catalog's
    // key, object 1.
    form = " /AcroForm << /Fields [" + std::to_string(field) + " 0 R] /NeedAppearances true /DR << /Font << /Helv " +
           std::to_string(kHelvetica) + " 0 R >> >> /DA " + writer.literal(kCatalog, "/Helv 0 Tf 0 g") + " >>";
  }
  writer.put(kCatalog, "<< /Type /Catalog /Pages " + std::to_string(kPages) + " 0 R" + form + " >>");
  writer.put(kPages, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  put_fonts(writer);
  return writer.finish();
}

}  // namespace

// Escapes (, ) and backslash so that the literal stays balanced: a(b becomes a\(b. Encryption is
// applied later to the whole stream, so the text here stays plain.
std::string helvetica_text(double x, double y, double size, std::string_view ascii) {
  std::string escaped;
  for (const char c : ascii) {
    if (c == '(' || c == ')' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "BT /F1 " + number(size) + " Tf " + number(x) + " " + number(y) + " Td (" + escaped + ") Tj ET\n";
}

std::string chinese_text(double x, double y, double size, std::string_view utf8) {
  // chinese_text(72, 700, 12, "中") gives BT /F2 12.000 Tf 72.000 700.000 Td <4E2D> Tj ET.
  return "BT /F2 " + number(size) + " Tf " + number(x) + " " + number(y) + " Td <" + hex(utf16_big_endian(utf8)) + "> Tj ET\n";
}

// Writes the same UTF-16 codes as chinese_text, here read through the font's UCS2 CMap.
std::string standard_cjk_text(StandardCjkFont font, double x, double y, double size, std::string_view utf8) {
  return "BT " + std::string(standard_font(font).resource) + " " + number(size) + " Tf " + number(x) + " " + number(y) +
         " Td <" + hex(utf16_big_endian(utf8)) + "> Tj ET\n";
}

std::string image_only_content() {
  // A 2x2, 8-bit gray inline image, scaled to 200 by 200 points and placed at (100, 400); its four
  // data bytes are the pixels, and the page carries no text at all.
  return "q 200 0 0 200 100 400 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x20\x80\xC0\xFF EI Q\n";
}

std::string pdf_of(const std::vector<std::string>& contents, const PdfOptions& options) {
  Writer writer(options);
  // The field is reserved before any page so that it takes 14: with one page with content, the
  // field is 14, the page 15 and its stream 16; without a field the page is 14 and the stream 15.
  const int field = options.text_field_value && !contents.empty() ? writer.reserve() : 0;
  std::vector<int> pages;
  for (const auto& content : contents) {
    const int page = writer.reserve();
    std::string reference;
    // An empty content string gives a page with no /Contents entry at all.
    if (!content.empty()) {
      const int stream = writer.reserve();
      writer.put_stream(stream, "", content);
      reference = " /Contents " + std::to_string(stream) + " 0 R";
    }
    // Only the first page carries the widget; later pages get no /Annots.
    if (field != 0 && pages.empty()) {
      reference += " /Annots [" + std::to_string(field) + " 0 R]";
      put_text_field(writer, field, page, *options.text_field_value);
    }
    writer.put(page, page_object(reference, options));
    pages.push_back(page);
  }
  return finish_tree(writer, pages, options.page_tree_loops, field);
}

// All pages share one content stream object under default options, so a file with many pages stays
// small: pages = 3 gives stream 14 and pages 15, 16 and 17.
std::string pdf_of_repeated(std::size_t pages, const std::string& content) {
  const PdfOptions options;
  Writer writer(options);
  const int stream = writer.reserve();
  writer.put_stream(stream, "", content);
  std::vector<int> numbers;
  for (std::size_t i = 0; i < pages; ++i) {
    const int page = writer.reserve();
    writer.put(page, page_object(" /Contents " + std::to_string(stream) + " 0 R", options));
    numbers.push_back(page);
  }
  return finish_tree(writer, numbers, false);
}

}  // namespace quarvel::test
