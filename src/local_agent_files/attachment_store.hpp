#pragma once
// A chat's attachments: the files the user attached and the notes the agent wrote, one
// folder each in the chat's "files" folder, named by a file id and holding "metadata.json"
// with "original" (a picked file, never changed) or "note.md" (a note, rewritten only by a
// note save). Other entries of "files" (names that are not canonical file ids, staging
// folders ".incoming-XXXXXX" left by an interrupted import) are ignored by every reader.
//
// Plain blocking file work for the pool for blocking work; any thread. Readers take no lock
// and see an attachment whole or not at all, because an attachment gets its name by one
// rename once its folder is complete and flushed. Imports (and note saves) hold
// attachment_lock, the only lock here; it is taken before a folder's write lock, never after.
// Every level below the chat folder is reached through a directory handle opened without
// following links, so nothing here reads or writes through a link.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_files/attachment_record.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxChatAttachments = 64;
inline constexpr std::uint64_t kMaxChatAttachmentBytes = 100'663'296;
inline constexpr std::uint64_t kMaxNoteBytes = 262'144;

inline constexpr std::string_view kFileIdInvalid = "文件编号无效";
inline constexpr std::string_view kAttachmentNotInChat = "此对话中找不到该文件";
inline constexpr std::string_view kAttachmentRecordInvalid = "附件记录无效";
inline constexpr std::string_view kAttachmentKindInvalid = "附件类型无效";
inline constexpr std::string_view kNoteFileInvalid = "本机笔记文件无效";
inline constexpr std::string_view kAttachmentSizeChanged = "附件大小已改变";
inline constexpr std::string_view kChatStorageUncheckable = "无法检查对话存储空间";
inline constexpr std::string_view kAttachmentSavingUnavailable = "文件保存暂不可用";
inline constexpr std::string_view kChatAttachmentsFull = "每个对话最多保存 64 个文件、共 96 MiB，请新建对话";
inline constexpr std::string_view kChatFileCreateFailed = "无法创建会话文件";
inline constexpr std::string_view kAttachmentSaveFailed = "本机文件保存失败";
inline constexpr std::string_view kChatFilesFolderUnavailable = "无法打开会话文件目录";

// One file for import_attachments: kind and mime_type from the extension table's row of
// the name, or "markdown" and "text/markdown" for a note (stored as "note.md").
struct NewAttachment {
  std::string name;
  std::string content;
  std::string kind;
  std::string mime_type;
};

// A checked record and the folder of its attachment.
struct AttachmentEntry {
  std::filesystem::path folder;
  Record record;
};

struct AttachmentTotals {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

// The steps of an import, in the order they run for each item (staging) and then for each
// item again (moving), with a last flush of the "files" folder.
enum class ImportStep { stage_folder, write_content, write_record, flush_staged, move_into_place, flush_files };
// A test seam called before each step with the item's index (0 for flush_files); an error
// it returns fails that step as a failing system call would.
using ImportFault = std::function<Status(ImportStep step, std::size_t item)>;

// The process-wide lock of imports and note saves. A poisoned lock refuses every import.
PoisonableMutex& attachment_lock();

// The sub-folder `name` of a chat folder, created when missing (one level). An existing
// entry counts only when it is itself a directory, not a link to one; anything else, and
// any failure, is kChatFilesFolderUnavailable.
Result<std::filesystem::path> ensure_chat_subdir(const std::filesystem::path& chat_folder, std::string_view name);

// The attachment `file_id` of the "files" folder, its record checked against the folder
// name, the file-name rule, the 8 MiB limit and the extension table; a note's size is the
// current length of its "note.md". Reads "metadata.json" only, never the content.
Result<AttachmentEntry> parse_attachment_record(const std::filesystem::path& files, std::string_view file_id);

// The number of attachments of the "files" folder and their content bytes. One damaged
// attachment fails the count with its error. Stops early once a limit is passed.
Result<AttachmentTotals> count_chat_attachments(const std::filesystem::path& files);

// Adds all items to the chat or, after any failure, none: under attachment_lock, checks the
// chat's limits (64 attachments, 96 MiB), stages each item in a folder of its own, flushes
// it, and renames the staged folders into place in the order of the items. Returns the new
// records as JSON values in that order. Items whose record the readers would refuse (a
// bad name, kind or size) are refused before anything is written.
Result<Json> import_attachments(const std::filesystem::path& files, std::span<const NewAttachment> items,
                                const ImportFault& fault = {});

// The records of the ids, in their order, as JSON values; the first failing id's error.
Result<Json> attachment_metadata_json(const std::filesystem::path& files, std::span<const std::string> file_ids);

struct LoadedAttachment {
  Record record;
  std::string content;  // exactly record.size bytes
};

// The chat's "files" folder: chat_dir (the chat must exist in the workspace; its errors
// pass through), then ensure_chat_subdir.
Result<std::filesystem::path> chat_files_dir(AccountStore& store, std::string_view workspace_id,
                                             std::string_view chat_id);

// parse_attachment_record, then the content ("note.md" for a note, else "original") read
// with the record's size as its limit: shorter is kAttachmentSizeChanged, longer fails with
// read_file_limited's texts.
Result<LoadedAttachment> load_attachment(const std::filesystem::path& files, std::string_view file_id);

}  // namespace quarvel
