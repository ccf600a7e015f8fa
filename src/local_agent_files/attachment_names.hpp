#pragma once
// What a chat attachment may be called and which files are accepted: the file-name rule,
// the attachment folder names, a name's extension and the table of accepted extensions.
// Pure functions of their arguments; any thread.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kUnsupportedFileFormat =
    "不支持此文件格式，请选择文本、PDF、Office 文档或 JPG、PNG、WebP 图片";

inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindMarkdown = "markdown";
inline constexpr std::string_view kMarkdownMimeType = "text/markdown";

// The row of the extension table: what a file of that extension is.
struct AttachmentKind {
  std::string_view kind;
  std::string_view mime_type;
};

// A name the user and the model may see: not blank, at most 160 characters, valid UTF-8,
// none of / \ : * ? " < > |, no control character and no bidirectional embedding,
// override or isolate mark. Tests the name as it is (surrounding white space counts).
bool check_file_name(std::string_view name);

// The lower-case hyphenated text of a UUID of any version: the only folder names of the
// "files" folder that hold attachments.
bool is_canonical_file_id(std::string_view name);

// The accepted extensions, compared exactly (the caller lower-cases): md markdown txt csv
// tsv json pdf docx xlsx pptx jpg jpeg png webp; any other gives kUnsupportedFileFormat.
Result<AttachmentKind> attachment_kind_for_extension(std::string_view extension);

// The text after the last "." of the name with A-Z lower-cased; empty when there is no
// ".", when the only "." is the first character (".md"), when the name ends in "." and
// when the extension is not valid UTF-8.
std::string file_extension_lower(std::string_view name);

}  // namespace quarvel
