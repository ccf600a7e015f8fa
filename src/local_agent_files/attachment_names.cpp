/*
 * Rules for what attachments may be called and which extensions are accepted. check_file_name
 * decodes UTF-8 one character at a time, refusing separators, control characters and bidirectional
 * marks, and counting characters up to a limit. file_extension_lower produces the key that
 * attachment_kind_for_extension looks up in a fixed table of kinds and MIME types.
 */
#include "local_agent_files/attachment_names.hpp"

#include <array>

#include "common/ids.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

// The limit counts decoded characters, not bytes, so a name of 160 three-byte characters (480
// bytes) passes.
constexpr std::size_t kMaxNameChars = 160;

constexpr std::string_view kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kPptxMime = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct ExtensionRow {
  std::string_view extension;
  AttachmentKind kind;
};

// The table is scanned in order and matched exactly, so "JPG" is found only after lower-casing.
// ".md" and ".markdown" map to "document" here; the "markdown" kind of notes is accepted
// separately by the record check.
constexpr std::array<ExtensionRow, 14> kExtensions{{
    {"md", {kKindDocument, kMarkdownMimeType}},
    {"markdown", {kKindDocument, kMarkdownMimeType}},
    {"txt", {kKindDocument, "text/plain"}},
    {"csv", {kKindDocument, "text/csv"}},
    {"tsv", {kKindDocument, "text/tab-separated-values"}},
    {"json", {kKindDocument, "application/json"}},
    {"pdf", {kKindDocument, "application/pdf"}},
    {"docx", {kKindDocument, kDocxMime}},
    {"xlsx", {kKindDocument, kXlsxMime}},
    {"pptx", {kKindDocument, kPptxMime}},
    {"jpg", {kKindImage, "image/jpeg"}},
    {"jpeg", {kKindImage, "image/jpeg"}},
    {"png", {kKindImage, "image/png"}},
    {"webp", {kKindImage, "image/webp"}},
}};

bool is_forbidden_in_name(char32_t c) {
  switch (c) {
    case U'/':
    case U'\\':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
      return true;
    default:
      break;
  }
  // Bidirectional embeddings, overrides and isolates would let a name show another extension.
  return is_control_char(c) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool check_file_name(std::string_view name) {
  // UTF-8 validity is checked first, so next_char only sees valid text. Only a name that is
  // entirely white space is refused; leading or trailing spaces stay.
  if (!is_valid_utf8(name) || trim_white_space(name).empty()) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    if (is_forbidden_in_name(next_char(name, pos))) return false;
    // The loop stops as soon as the 161st character is counted, without reading the rest of the
    // name.
    if (++chars > kMaxNameChars) return false;
  }
  return true;
}

bool is_canonical_file_id(std::string_view name) { return is_lower_hyphenated_uuid(name); }

Result<AttachmentKind> attachment_kind_for_extension(std::string_view extension) {
  for (const ExtensionRow& row : kExtensions) {
    if (row.extension == extension) return row.kind;
  }
  return fail(std::string(kUnsupportedFileFormat));
}

std::string file_extension_lower(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".md" gives "" because its only dot is at position 0; "a." gives "" because the part after the
  // dot is empty.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  if (!is_valid_utf8(extension)) return {};
  for (char& c : extension) {
    // Only ASCII letters are lowered: "PNG" becomes "png", while non-ASCII bytes are kept as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace quarvel
