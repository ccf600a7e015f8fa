/*
 * Runs the agent's two tools against one chat's "files" folder. run_attachment_tool resolves that
 * folder first and then dispatches on the tool. read_attachment loads the whole attachment and
 * picks its page text by extension: the office page readers, the PDF reader child, or the whole
 * content as one page of UTF-8. It then strips leading byte-order marks and cuts a chunk of
 * characters starting at a character offset. write_markdown checks a name and a body and imports
 * them as a one-item batch. Arguments are read through member and text_member, so a non-object or
 * a value of the wrong type counts as absent.
 */
#include "local_agent_files/attachment_tools.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/office/office_page_text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The member `key` of an object; null for a missing one or for arguments that are no object.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

// Only a string counts, so a number or null under the key is reported the same way as a missing
// key.
const std::string* text_member(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The name is trimmed, must pass the file-name rule, and must not be hidden. It may end in .md or
// .markdown or have no extension, in which case ".md" is added. For example, "  plan " becomes
// "plan.md", and "plan.txt" is refused.
Result<Json> write_markdown(const std::filesystem::path& files, const Json& arguments) {
  const std::string* given = text_member(arguments, "name");
  if (!given) return fail(std::string(kNoteNameMissing));
  const std::string_view trimmed = trim_white_space(*given);
  if (!check_file_name(trimmed) || trimmed.starts_with('.')) return fail(std::string(kNoteNameInvalid));
  const std::string extension = file_extension_lower(trimmed);
  if (!extension.empty() && extension != "md" && extension != "markdown") {
    return fail(std::string(kNoteExtensionRefused));
  }
  // "notes." has an empty extension too, and becomes "notes..md".
  const std::string name = extension.empty() ? std::string(trimmed) + ".md" : std::string(trimmed);
  // The added ".md" can make a name that passed the first check fail it, so the second failure is
  // reported as too long.
  if (!check_file_name(name)) return fail(std::string(kNoteNameTooLong));

  const std::string* content = text_member(arguments, "content");
  if (!content) return fail(std::string(kNoteContentMissing));
  // The limit counts bytes, not characters, and a body holding a NUL byte is refused whatever its
  // length.
  if (content->empty() || content->size() > kMaxNoteBytes || content->find('\0') != std::string::npos) {
    return fail(std::string(kNoteContentInvalid));
  }
  const NewAttachment note{name, *content, std::string(kKindMarkdown), std::string(kMarkdownMimeType)};
  // The note goes through the same lock, chat limits and staging as picked files, so a full chat
  // refuses it with the import's error.
  auto records = import_attachments(files, std::span(&note, 1));
  if (!records) return fail(std::move(records.error()));
  // The import returns its records in item order, so element 0 is this note's record.
  return std::move((*records)[0]);
}

// The page's text as the readers give it, and how many pages the attachment has.
Result<PageText> page_text(const LoadedAttachment& attachment, std::uint64_t page, const PdfReaderProgram& pdf) {
  const std::string extension = file_extension_lower(attachment.record.name);
  // Pages past the last are the readers' to refuse; no attachment has 2^63 of them.
  const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(page, std::numeric_limits<std::int64_t>::max()));
  // The extension is already lowercased, so "REPORT.DOCX" also goes to the office reader.
  if (extension == "docx" || extension == "xlsx" || extension == "pptx") {
    return office_page_text(attachment.content, extension, wanted);
  }
  if (extension == "pdf") return pdf_page_text(attachment.content, wanted, pdf);
  // Every other extension is a single page, so a long text is read further by offset, never by
  // page 2.
  if (page != 1) return fail(std::string(kTextHasOnePage));
  if (!is_valid_utf8(attachment.content)) return fail(std::string(kAttachmentNotUtf8));
  return PageText{attachment.content, 1};
}

Result<Json> read_attachment(const std::filesystem::path& files, const Json& arguments, const PdfReaderProgram& pdf) {
  const std::string* file_id = text_member(arguments, "fileId");
  if (!file_id) return fail(std::string(kFileIdMissing));
  // Both numbers are parsed before page 0 is checked, so a malformed offset is reported ahead of
  // kPageCountsFromOne.
  auto page = u64_argument(arguments, "page", 1);
  if (!page) return fail(std::move(page.error()));
  auto offset = u64_argument(arguments, "offset", 0);
  if (!offset) return fail(std::move(offset.error()));
  if (*page == 0) return fail(std::string(kPageCountsFromOne));

  // Every chunk request loads the whole content again and extracts the page again.
  auto attachment = load_attachment(files, *file_id);
  if (!attachment) return fail(std::move(attachment.error()));
  // Images are refused by their record's kind, before any page reader runs.
  if (attachment->record.kind == kKindImage) return fail(std::string(kImageHasNoText));
  auto read = page_text(*attachment, *page, pdf);
  if (!read) return fail(std::move(read.error()));

  std::string_view text = read->text;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Walk to the offset, counting characters; a page shorter than the offset has no chunk there.
  std::size_t start = 0;
  // Offsets count characters, not bytes. On a 3-character page, offset 3 walks to the end and
  // returns an empty text with nextOffset null, while offset 4 fails.
  for (std::uint64_t skipped = 0; skipped < *offset; ++skipped) {
    if (start == text.size()) return fail(std::string(kOffsetBeyondPage));
    next_char(text, start);
  }
  const std::string_view chunk = prefix_chars(text.substr(start), kAttachmentChunkChars);
  // Both sides are byte counts, so this is true only when characters remain after the chunk.
  const bool more = start + chunk.size() < text.size();

  Json result = Json::object();
  result["fileId"] = *file_id;
  result["name"] = attachment->record.name;
  result["page"] = *page;
  result["pages"] = read->pages;
  result["offset"] = *offset;
  // A chunk is full whenever more is true, so adding the chunk size gives the next character
  // offset. On a 4,500-character page, offset 0 gives nextOffset 3000, and offset 3000 gives the
  // last 1,500 characters and null.
  result["nextOffset"] = more ? Json(*offset + kAttachmentChunkChars) : Json(nullptr);
  result["text"] = std::string(chunk);
  return result;
}

}  // namespace

Result<std::uint64_t> u64_argument(const Json& arguments, std::string_view key, std::uint64_t fallback) {
  const Json* value = member(arguments, key);
  if (!value) return fallback;
  auto number = non_negative_integer(*value);
  if (!number) return fail(std::string(kPageOrOffsetInvalid));
  return *number;
}

Result<Json> run_attachment_tool(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                 AttachmentTool tool, const Json& arguments, const PdfReaderProgram& pdf) {
  // A missing chat or an unusable folder fails both tools before any argument is looked at.
  auto files = chat_files_dir(store, workspace_id, chat_id);
  if (!files) return fail(std::move(files.error()));
  switch (tool) {
    case AttachmentTool::kReadAttachment:
      return read_attachment(*files, arguments, pdf);
    case AttachmentTool::kWriteMarkdown:
      return write_markdown(*files, arguments);
  }
  std::unreachable();
}

}  // namespace quarvel
