// The file-name rule, extensions and the table of accepted files.
#include "local_agent_files/attachment_names.hpp"

#include <gtest/gtest.h>

#include "local_agent_files/file_texts.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Concatenates `piece` `times` times. A count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CheckFileName, NamesAsTheUserAndTheModelSeeThem) {
  struct Row {
    std::string name;
    bool passes;
    const char* why;
  };
  // Length is counted in characters, not bytes: 160 three-byte "字" (480 bytes) pass while 161
  // fail. Surrounding spaces count toward the limit, so 159 letters plus a space pass.
  // Whitespace-only names fail, including U+3000. Bidi embeddings, overrides and isolates fail
  // while U+200F passes, and invalid UTF-8 fails.
  const std::vector<Row> table{
      {"a.txt", true, "plain"},
      {" a.txt", true, "a leading space is kept and allowed"},
      {"讲义 第一章.pdf", true, "other scripts and inner spaces"},
      {repeat("字", 160), true, "160 characters (480 bytes)"},
      {repeat("字", 161), false, "161 characters"},
      {repeat("a", 159) + " ", true, "surrounding space counts towards 160"},
      {repeat("a", 160) + " ", false, "and can pass it"},
      {"   ", false, "blank"},
      {"", false, "empty"},
      {"\u3000", false, "ideographic space only"},
      {"a/b.txt", false, "slash"},
      {"a\\b.txt", false, "backslash"},
      {"a:b.txt", false, "colon"},
      {"a*.txt", false, "asterisk"},
      {"a?.txt", false, "question mark"},
      {"a\".txt", false, "quotation mark"},
      {"a<.txt", false, "less-than"},
      {"a>.txt", false, "greater-than"},
      {"a|.txt", false, "bar"},
      {"a\tb.txt", false, "tab"},
      {std::string("a\0b.txt", 7), false, "NUL"},
      {"a\x7f.txt", false, "DEL"},
      {"a\u0085.txt", false, "C1 control"},
      {"a\u202Etxt.exe", false, "right-to-left override"},
      {"a\u2066.txt", false, "isolate"},
      {"a\u200F.txt", true, "a right-to-left mark is neither embedding nor override"},
      {"a\xff.txt", false, "not UTF-8"},
  };
  for (const Row& row : table) EXPECT_EQ(check_file_name(row.name), row.passes) << row.why;
}

TEST(FileExtensionLower, TheTextAfterTheLastDot) {
  struct Row {
    std::string name;
    std::string extension;
  };
  // The extension is the text after the last dot, lowered only for ASCII letters, as "ÄBC" becomes
  // "Äbc". A name whose only dot leads it (".md") has none, while "..md" and ".x.md" do. A
  // trailing dot or invalid UTF-8 after the dot gives an empty extension.
  const std::vector<Row> table{
      {"archive.tar.MD", "md"}, {".md", ""},         {"x.", ""},          {"x", ""},
      {"a.PnG", "png"},         {"..md", "md"},      {".x.md", "md"},     {"名字.ÄBC", "Äbc"},
      {"a.\xff", ""},           {"a.JPEG", "jpeg"},  {"", ""},
  };
  for (const Row& row : table) EXPECT_EQ(file_extension_lower(row.name), row.extension) << row.name;
}

TEST(AttachmentKindForExtension, TheTableOfAcceptedFiles) {
  struct Row {
    const char* extension;
    const char* kind;
    const char* mime_type;
  };
  // There are fourteen accepted extensions: ten documents and four images. "md" and "markdown"
  // share a MIME type, as do "jpg" and "jpeg".
  const std::vector<Row> table{
      {"md", "document", "text/markdown"},
      {"markdown", "document", "text/markdown"},
      {"txt", "document", "text/plain"},
      {"csv", "document", "text/csv"},
      {"tsv", "document", "text/tab-separated-values"},
      {"json", "document", "application/json"},
      {"pdf", "document", "application/pdf"},
      {"docx", "document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "document", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "document", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"jpg", "image", "image/jpeg"},
      {"jpeg", "image", "image/jpeg"},
      {"png", "image", "image/png"},
      {"webp", "image", "image/webp"},
  };
  for (const Row& row : table) {
    auto kind = attachment_kind_for_extension(row.extension);
    ASSERT_TRUE(kind.has_value()) << row.extension;
    EXPECT_EQ(kind->kind, row.kind);
    EXPECT_EQ(kind->mime_type, row.mime_type);
  }
  // Lookup is exact and case-sensitive: "PNG" and "markdown " with a trailing space are refused,
  // so the extension has to be lowered and trimmed before the lookup.
  for (const char* refused : {"", "gif", "PNG", "doc", "markdown ", "exe"}) {
    EXPECT_EQ(test::error_of(attachment_kind_for_extension(refused)), texts::kUnsupportedFormat) << refused;
  }
}

TEST(IsCanonicalFileId, OnlyTheLowerCaseHyphenatedForm) {
  EXPECT_TRUE(is_canonical_file_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Only the layout is checked: 8-4-4-4-12 lower-case hex digits. Version and variant digits such
  // as 1 and 0 here are accepted.
  EXPECT_TRUE(is_canonical_file_id("0f8fad5b-d9cb-169f-0165-70867728950e"));  // any version and variant
  EXPECT_FALSE(is_canonical_file_id("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(is_canonical_file_id("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_FALSE(is_canonical_file_id("0f8fad5bd9cb469fa16570867728950e"));
  // A staging folder's name is never a valid file id.
  EXPECT_FALSE(is_canonical_file_id(".incoming-Ab3dE9"));
}

}  // namespace
}  // namespace quarvel
