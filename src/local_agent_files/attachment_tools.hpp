#pragma once
// The agent's two tools on a chat's attachments: read_attachment reads an attachment's text
// page by page in chunks of 3,000 characters, write_markdown saves a Markdown document as a
// new note of the chat. Any attachment of the chat may be read here: which ids the model may
// name in a turn is the caller's check. Callers have passed the workspace gate and hand over
// the signed-in account.
//
// Blocking file work (a PDF page also waits for its reader child): run it on the pool for
// blocking work. Reads take no lock; write_markdown takes attachment_lock through the import.
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_files/pdf/pdf_page_text.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kAttachmentChunkChars = 3'000;

inline constexpr std::string_view kNoteNameMissing = "缺少文件名";
inline constexpr std::string_view kNoteNameInvalid = "请提供普通 Markdown 文件名";
inline constexpr std::string_view kNoteExtensionRefused = "仅可生成 .md 或 .markdown 文件";
inline constexpr std::string_view kNoteNameTooLong = "文件名过长";
inline constexpr std::string_view kNoteContentMissing = "缺少 Markdown 正文";
inline constexpr std::string_view kNoteContentInvalid = "Markdown 正文须为 1 字节至 256 KiB 的文本";
inline constexpr std::string_view kFileIdMissing = "缺少文件编号";
inline constexpr std::string_view kPageOrOffsetInvalid = "页码或字符偏移无效";
inline constexpr std::string_view kPageCountsFromOne = "页码从 1 开始";
inline constexpr std::string_view kImageHasNoText = "图片没有可读取的文本页，请使用已发送的图片进行分析";
inline constexpr std::string_view kTextHasOnePage = "此文本只有第 1 页，请用 offset 继续读取";
inline constexpr std::string_view kAttachmentNotUtf8 = "附件不是 UTF-8 文本";
inline constexpr std::string_view kOffsetBeyondPage = "字符偏移超出本页范围";

// The member `key` of the arguments as a whole number of 0 or more; `fallback` when it is
// absent or the arguments are not an object; kPageOrOffsetInvalid for anything else that is
// there (null, a negative number, 1.5, 1.0, a text).
Result<std::uint64_t> u64_argument(const Json& arguments, std::string_view key, std::uint64_t fallback);

enum class AttachmentTool { kReadAttachment, kWriteMarkdown };

// Runs read_attachment or write_markdown on the chat's attachments (the chat must exist in
// the workspace). Arguments that are not an object count as having no members.
//
// read_attachment {fileId, page = 1, offset = 0} answers {fileId, name, nextOffset, offset,
// page, pages, text}: at most 3,000 characters of the page from the character `offset`, its
// leading byte-order marks left out; nextOffset is null at the end of the page. Word,
// PowerPoint and Excel files are read by their page readers, PDFs by the reader child that
// `pdf` names; every other attachment, notes included, is one page of UTF-8 text.
//
// write_markdown {name, content} stores a new note, its name trimmed and ".md" added when it
// has no extension, and answers its record.
Result<Json> run_attachment_tool(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                 AttachmentTool tool, const Json& arguments, const PdfReaderProgram& pdf = {});

}  // namespace quarvel
