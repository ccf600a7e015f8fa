/*
 * Stores chat attachments as folders named by lower-case UUIDs inside a chat's "files" folder;
 * each folder holds metadata.json and either "original" or, for notes, "note.md". Readers open the
 * attachment folder without following links, parse the record and check it against the extension
 * table; for notes they use the current size of note.md. Imports run under attachment_lock and go
 * through a fixed sequence: count existing attachments against the chat limits, check every new
 * item, write each item into its own new ".incoming-" staging folder and flush it, then rename
 * each folder to its id without replacing anything and flush "files". A failure at any step
 * removes what was staged or moved. ImportFault hooks can make each step fail at a chosen item.
 */
#include "local_agent_files/attachment_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/ids.hpp"
#include "common/owned_fd.hpp"
#include "common/text.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/limited_files.hpp"
#include "local_agent_store/chat_dir.hpp"
#include "platform/dir_handles.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kFilesFolderName = "files";
constexpr std::string_view kMetadataFile = "metadata.json";
constexpr std::string_view kOriginalFile = "original";
constexpr std::string_view kNoteFile = "note.md";
constexpr std::string_view kStagingPrefix = ".incoming-";
// This bounds the retries when each random staging name already exists.
constexpr std::size_t kStagingNameAttempts = 65'536;

// A record whose values the readers accept, apart from its id.
Status check_record(const Record& record) {
  // An oversized or unnamable record is refused before its extension is looked at.
  if (!check_file_name(record.name) || record.size > kMaxAttachmentBytes) {
    return fail(std::string(kAttachmentRecordInvalid));
  }
  // A name without an extension looks up "" and gets kUnsupportedFileFormat.
  auto row = attachment_kind_for_extension(file_extension_lower(record.name));
  if (!row) return fail(std::move(row.error()));
  // A note is kind "markdown" with MIME text/markdown, and is allowed where the row says
  // "document". So "plan.md" with kind "markdown" passes, while "plan.txt" with kind "markdown"
  // fails because that row's MIME is text/plain.
  const bool note = record.kind == kKindMarkdown && record.mime_type == kMarkdownMimeType;
  if (record.mime_type != row->mime_type || (record.kind != row->kind && !note)) {
    return fail(std::string(kAttachmentKindInvalid));
  }
  return {};
}

std::string content_file(const Record& record) {
  return std::string(record.kind == kKindMarkdown ? kNoteFile : kOriginalFile);
}

struct OpenedAttachment {
  OwnedFd folder;
  Record record;
};

Result<OpenedAttachment> open_attachment(int files, std::string_view file_id) {
  // The id is validated before use as a folder name, so only a UUID name can be opened and never a
  // staging folder or "..".
  if (!is_canonical_file_id(file_id)) return fail(std::string(kFileIdInvalid));
  auto folder = open_dir_no_follow(files, std::string(file_id));
  // Every open failure, including a link in place of the folder, is reported as not in this chat.
  if (!folder) return fail(std::string(kAttachmentNotInChat));
  auto text = read_file_limited_at(folder->get(), std::string(kMetadataFile), kMaxRecordBytes);
  if (!text) return fail(std::move(text.error()));
  auto record = parse_record_text(*text);
  // The record's id must equal its folder name, so a folder copied under another id is refused.
  if (!record || record->id != file_id) return fail(std::string(kAttachmentRecordInvalid));
  if (auto checked = check_record(*record); !checked) return fail(std::move(checked.error()));
  if (record->kind == kKindMarkdown) {
    // Notes are rewritten in place; the record keeps the size the note had when it was made.
    struct stat note {};
    if (::fstatat(folder->get(), std::string(kNoteFile).c_str(), &note, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(std::error_code(errno, std::system_category()).message());
    }
    if (!S_ISREG(note.st_mode) || static_cast<std::uint64_t>(note.st_size) > kMaxNoteBytes) {
      return fail(std::string(kNoteFileInvalid));
    }
    // The size from the record is replaced by note.md's current size, which later reads use as
    // their limit.
    record->size = static_cast<std::uint64_t>(note.st_size);
  }
  return OpenedAttachment{std::move(*folder), std::move(*record)};
}

Result<OwnedFd> open_files_folder(const std::filesystem::path& files, std::string_view error) {
  // The path is opened from the current directory without following a final link, and each failure
  // becomes the caller's error text.
  auto folder = open_dir_no_follow(AT_FDCWD, files.string());
  if (!folder) return fail(std::string(error));
  return std::move(*folder);
}

Result<AttachmentTotals> count_in(int files) {
  auto names = dir_entry_names(files, {});
  if (!names) return fail(std::string(kChatStorageUncheckable));
  AttachmentTotals totals;
  for (const std::string& name : *names) {
    // Entries whose names are not canonical ids, such as staging folders, are skipped and not
    // counted.
    if (!is_canonical_file_id(name)) continue;  // canonical ids are ASCII, so valid UTF-8
    auto attachment = open_attachment(files, name);
    // One unreadable attachment fails the whole count.
    if (!attachment) return fail(std::move(attachment.error()));
    ++totals.count;
    totals.bytes += attachment->record.size;
    // Counting stops once a limit is passed, since the totals are then already too large; the
    // partial totals still exceed the limit, so import_locked refuses the batch.
    if (totals.count > kMaxChatAttachments || totals.bytes > kMaxChatAttachmentBytes) break;
  }
  return totals;
}

Status run_step(const ImportFault& fault, ImportStep step, std::size_t item) {
  // With no hook installed, every step counts as passed.
  return fault ? fault(step, item) : Status{};
}

// A staging folder name: ".incoming-" and six of A-Z a-z 0-9.
std::string staging_name() { return std::string(kStagingPrefix) + random_alphanumeric(6); }

struct Staged {
  std::string folder;  // its name in "files" while staged
  std::string id;      // its name once in place
  Json record;
};

// Makes the staging folder and writes one item into it, flushed.
Status stage_item(int files, const NewAttachment& item, std::size_t index, const ImportFault& fault,
                  std::vector<Staged>& staged) {
  if (auto injected = run_step(fault, ImportStep::stage_folder, index); !injected) {
    return fail(std::string(kChatFileCreateFailed));
  }
  std::string folder_name;
  for (std::size_t attempt = 0;; ++attempt) {
    if (attempt == kStagingNameAttempts) return fail(std::string(kChatFileCreateFailed));
    folder_name = staging_name();
    // The folder is made only for the owner (0700). EEXIST means the random name is taken, so a
    // new one is drawn; any other error stops the item.
    if (::mkdirat(files, folder_name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail(std::string(kChatFileCreateFailed));
  }
  // Each item gets a fresh UUID, and its size is the byte count of its content.
  const Record record{new_uuid_text(), item.name, item.mime_type, item.content.size(), item.kind};
  // The entry is recorded as soon as the folder exists, so a later failure in this item still lets
  // the caller remove that folder.
  staged.push_back(Staged{folder_name, record.id, attachment_record_json(record)});
  auto folder = open_dir_no_follow(files, folder_name);
  if (!folder) return fail(std::string(kChatFileCreateFailed));

  if (auto injected = run_step(fault, ImportStep::write_content, index); !injected) {
    return fail(std::string(kFileWriteFailed));
  }
  if (auto written = write_new_file_at(folder->get(), content_file(record), item.content); !written) return written;
  if (auto injected = run_step(fault, ImportStep::write_record, index); !injected) {
    return fail(std::string(kFileWriteFailed));
  }
  if (auto written = write_new_file_at(folder->get(), std::string(kMetadataFile), write_record_text(record));
      !written) {
    return written;
  }
  // The new names inside the staging folder must be durable before it is renamed into place.
  if (!run_step(fault, ImportStep::flush_staged, index) || ::fsync(folder->get()) != 0) {
    return fail(std::string(kFileWriteFailed));
  }
  return {};
}

// Moves every staged folder into place, in order, and flushes "files". On a failure the
// folders already moved and those still staged are removed.
Status move_into_place(int files, const std::vector<Staged>& staged, const ImportFault& fault) {
  std::size_t moved = 0;
  bool failed = false;
  for (; moved < staged.size(); ++moved) {
    const Staged& item = staged[moved];
    if (!run_step(fault, ImportStep::move_into_place, moved) ||
        ::renameat2(files, item.folder.c_str(), files, item.id.c_str(), RENAME_NOREPLACE) != 0) {
      failed = true;
      break;
    }
  }
  // Flushing "files" makes the renames durable before success is returned.
  if (!failed && (!run_step(fault, ImportStep::flush_files, 0) || ::fsync(files) != 0)) failed = true;
  if (!failed) return {};
  // Folders before index moved already carry their id; the others, including the one whose rename
  // failed, still carry their staging name. With three items and a failed second rename, moved is
  // 1, so the first id and the second and third staging folders are removed.
  for (std::size_t i = 0; i < staged.size(); ++i) {
    (void)remove_tree_at(files, i < moved ? staged[i].id : staged[i].folder);
  }
  return fail(std::string(kAttachmentSaveFailed));
}

// Refuses an item whose record the readers would refuse, before anything is written.
Status check_new_item(const NewAttachment& item) {
  // The size limits come first, so an oversized note reports the size rather than a kind problem.
  if (item.content.size() > kMaxAttachmentBytes) return fail(std::string(kAttachmentTooLarge));
  if (item.kind == kKindMarkdown && item.content.size() > kMaxNoteBytes) return fail(std::string(kNoteFileInvalid));
  // The id is left empty because it does not exist yet, and check_record does not read it.
  return check_record(Record{{}, item.name, item.mime_type, item.content.size(), item.kind});
}

Result<Json> import_locked(const std::filesystem::path& files, std::span<const NewAttachment> items,
                           const ImportFault& fault) {
  auto folder = open_files_folder(files, kChatStorageUncheckable);
  if (!folder) return fail(std::move(folder.error()));
  auto totals = count_in(folder->get());
  if (!totals) return fail(std::move(totals.error()));
  std::uint64_t bytes = totals->bytes;
  for (const NewAttachment& item : items) bytes += item.content.size();
  // The batch is refused as a whole when the existing attachments plus all new ones would pass
  // either limit.
  if (totals->count + items.size() > kMaxChatAttachments || bytes > kMaxChatAttachmentBytes) {
    return fail(std::string(kChatAttachmentsFull));
  }
  // Every item is checked before anything is written, so a bad last item leaves the folder
  // untouched.
  for (const NewAttachment& item : items) {
    if (auto checked = check_new_item(item); !checked) return fail(std::move(checked.error()));
  }

  std::vector<Staged> staged;
  staged.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto done = stage_item(folder->get(), items[i], i, fault, staged); !done) {
      // Only folders that were made are in staged; a failure before mkdirat succeeds leaves
      // nothing behind for that item.
      for (const Staged& item : staged) (void)remove_tree_at(folder->get(), item.folder);
      return fail(std::move(done.error()));
    }
  }
  // move_into_place removes its own leftovers on failure.
  if (auto moved = move_into_place(folder->get(), staged, fault); !moved) return fail(std::move(moved.error()));
  Json records = Json::array();
  // The records are moved out because staged is not used again.
  for (Staged& item : staged) records.push_back(std::move(item.record));
  return records;
}

}  // namespace

// A function-local static gives one mutex for every chat in the process, made on first use.
PoisonableMutex& attachment_lock() {
  static PoisonableMutex lock;
  return lock;
}

Result<std::filesystem::path> ensure_chat_subdir(const std::filesystem::path& chat_folder, std::string_view name) {
  auto chat = open_dir_no_follow(AT_FDCWD, chat_folder.string());
  if (!chat) return fail(std::string(kChatFilesFolderUnavailable));
  const std::string entry(name);
  // The mode is reduced by the process umask. An existing entry is accepted only when it is a real
  // folder, since fstatat does not follow a link there.
  if (::mkdirat(chat->get(), entry.c_str(), 0777) != 0) {
    struct stat info {};
    if (errno != EEXIST || ::fstatat(chat->get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      return fail(std::string(kChatFilesFolderUnavailable));
    }
  }
  // Only the path is returned; the opened chat folder is closed on return.
  return chat_folder / entry;
}

Result<AttachmentEntry> parse_attachment_record(const std::filesystem::path& files, std::string_view file_id) {
  if (!is_canonical_file_id(file_id)) return fail(std::string(kFileIdInvalid));
  auto folder = open_files_folder(files, kAttachmentNotInChat);
  if (!folder) return fail(std::move(folder.error()));
  auto attachment = open_attachment(folder->get(), file_id);
  if (!attachment) return fail(std::move(attachment.error()));
  // The returned path joins files and the id.
  return AttachmentEntry{files / std::string(file_id), std::move(attachment->record)};
}

Result<AttachmentTotals> count_chat_attachments(const std::filesystem::path& files) {
  auto folder = open_files_folder(files, kChatStorageUncheckable);
  if (!folder) return fail(std::move(folder.error()));
  return count_in(folder->get());
}

Result<Json> import_attachments(const std::filesystem::path& files, std::span<const NewAttachment> items,
                                const ImportFault& fault) {
  auto held = attachment_lock().lock();
  if (!held) return fail(std::string(kAttachmentSavingUnavailable));
  return import_locked(files, items, fault);
}

Result<Json> attachment_metadata_json(const std::filesystem::path& files, std::span<const std::string> file_ids) {
  Json records = Json::array();
  for (const std::string& id : file_ids) {
    // The first bad id fails the whole call, so callers get every record or none.
    auto entry = parse_attachment_record(files, id);
    if (!entry) return fail(std::move(entry.error()));
    records.push_back(attachment_record_json(entry->record));
  }
  return records;
}

Result<std::filesystem::path> chat_files_dir(AccountStore& store, std::string_view workspace_id,
                                             std::string_view chat_id) {
  auto chat = chat_dir(store, workspace_id, chat_id);
  if (!chat) return fail(std::move(chat.error()));
  return ensure_chat_subdir(*chat, kFilesFolderName);
}

Result<LoadedAttachment> load_attachment(const std::filesystem::path& files, std::string_view file_id) {
  if (!is_canonical_file_id(file_id)) return fail(std::string(kFileIdInvalid));
  auto folder = open_files_folder(files, kAttachmentNotInChat);
  if (!folder) return fail(std::move(folder.error()));
  auto attachment = open_attachment(folder->get(), file_id);
  if (!attachment) return fail(std::move(attachment.error()));
  // The read is limited to the record's size; for a note, this is the size just taken from
  // note.md.
  auto content = read_file_limited_at(attachment->folder.get(), content_file(attachment->record),
                                      attachment->record.size);
  if (!content) return fail(std::move(content.error()));
  // Content shorter than the recorded size means the file changed after its record was written or
  // its size was read.
  if (content->size() < attachment->record.size) return fail(std::string(kAttachmentSizeChanged));
  return LoadedAttachment{std::move(attachment->record), std::move(*content)};
}

}  // namespace quarvel
