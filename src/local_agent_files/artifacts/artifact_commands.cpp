/*
 * Serves the page's preview, save, Office-edit and export commands on a chat's files. Each command
 * first parses its call into an ArtifactCall, then does its work on a blocking job. Preview runs
 * its own spawn_blocking job that returns raw bytes; save and edit go through run_account_command,
 * which hands them the store; export goes through answer_from_pool and passes the account gate
 * itself, once before and once after the save dialog. Attachments and notes are reached through
 * the chat's files folder and their records, and produced files through resolve_output_file and
 * their opened root folder.
 */
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/account_command.hpp"
#include "common/completion.hpp"
#include "common/heap_reuse.hpp"
#include "common/text.hpp"
#include "local_agent_files/artifacts/checked_text_save.hpp"
#include "local_agent_files/artifacts/commands.hpp"
#include "local_agent_files/artifacts/export_copy.hpp"
#include "local_agent_files/artifacts/file_refs.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_folder/project_folders.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "platform/app_handle.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"

namespace quarvel {
namespace {

// This cap applies only to produced files; load_attachment returns an attachment whole.
constexpr std::size_t kMaxProducedPreviewBytes = 10'485'760;
constexpr std::size_t kMaxDraftBytes = 2'097'155;

constexpr std::string_view kImportedReadOnly = "导入的附件是只读副本";
constexpr std::string_view kNoteOverLimit = "笔记超出本机会话保存上限";
constexpr std::string_view kNotAnOfficeFile = "请从 Office 文件打开编辑器";
constexpr std::string_view kPathNotUnicode = "文件路径无效";
constexpr std::string_view kNoOfficeApplication = "无法启动关联应用，请安装 PowerPoint、WPS 或其他 Office 编辑器并设为默认。";
constexpr std::string_view kDraftRule = "草稿须为 2 MiB 以内的文本";

// The list is matched exactly against the extension from file_extension_lower, and any other
// extension is refused before the file is opened.
constexpr std::array<std::string_view, 6> kOfficeExtensions = {"doc", "xls", "ppt", "docx", "xlsx", "pptx"};

// Who asks, about which file of which chat.
struct ArtifactCall {
  AccountCall account;  // the workspace gate's caller
  std::string chat_id;
  FileRef file;
  const std::string& workspace_id() const { return account.workspace_id; }
};

// Arguments are read in order (account, "chatId", "file") and the first failure is returned. A
// "file" that is present but not a valid reference is reported through args().invalid under the
// name "file", with parse_file_ref's text.
Result<ArtifactCall> read_artifact_call(const CommandCall& call) {
  auto account = read_account_call(call, AccountGate::workspace);
  if (!account) return fail(account.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto file = call.args().value("file");
  if (!file) return fail(file.error());
  auto ref = parse_file_ref(*file);
  if (!ref) return fail(call.args().invalid("file", ref.error()));
  return ArtifactCall{std::move(*account), std::move(*chat_id), std::move(*ref)};
}

// The reference's source decides the route: an attachment or note is loaded whole from the chat's
// files folder, while a produced file is found through its tool event and read below its root
// folder, up to kMaxProducedPreviewBytes.
Result<std::string> preview_bytes(AccountStore& store, const ArtifactCall& who) {
  if (who.file.source == FileRef::Source::attachment) {
    auto files = chat_files_dir(store, who.workspace_id(), who.chat_id);
    if (!files) return fail(files.error());
    auto loaded = load_attachment(*files, who.file.file_id);
    if (!loaded) return fail(loaded.error());
    return std::move(loaded->content);
  }
  auto output = resolve_output_file(store, who.workspace_id(), who.chat_id, who.file);
  if (!output) return fail(output.error());
  return read_text_in_folder(output->root.folder.root.get(), output->path, kMaxProducedPreviewBytes);
}

// A note's new text, within its limits and the chat's, saved over "note.md".
Status save_note(AccountStore& store, const ArtifactCall& who, std::string_view expected, std::string_view text) {
  auto files = chat_files_dir(store, who.workspace_id(), who.chat_id);
  if (!files) return fail(files.error());
  // The attachment lock is held from reading the record to the end of the save, so no other holder
  // of this lock changes the chat's attachments between the checks and the write.
  auto held = attachment_lock().lock();
  if (!held) return fail(held.error());
  auto entry = parse_attachment_record(*files, who.file.file_id);
  if (!entry) return fail(entry.error());
  // Only records of kind kKindMarkdown (notes) take edits; imported attachments are refused.
  if (entry->record.kind != kKindMarkdown) return fail(std::string(kImportedReadOnly));
  if (text.size() > kMaxNoteBytes) return fail(std::string(kNoteOverLimit));
  auto totals = count_chat_attachments(*files);
  if (!totals) return fail(totals.error());
  // The note's old size is added to the limit because the new text replaces it. For example, with
  // totals of 100 bytes that include this note's 30 and a new text of 40, 140 is compared with the
  // limit plus 30.
  if (totals->bytes + text.size() > kMaxChatAttachmentBytes + entry->record.size) {
    return fail(std::string(kNoteOverLimit));
  }
  // The note's own folder is inspected and opened as a project folder, so save_text_checked can
  // work on "note.md" relative to it, with its hash check and lock.
  auto inspected = inspect_folder(entry->folder);
  if (!inspected) return fail(inspected.error());
  auto folder = open_project_folder(ProjectRow{std::nullopt, inspected->path, inspected->identity, inspected->label});
  if (!folder) return fail(folder.error());
  return save_text_checked(folder->root.get(), "note.md", expected, text);
}

Status open_in_office(AppHandle& app, AccountStore& store, const ArtifactCall& who) {
  auto output = resolve_output_file(store, who.workspace_id(), who.chat_id, who.file);
  if (!output) return fail(output.error());
  // full_path is built only for the opener; the extension check and the open below go through the
  // root folder handle and the relative path.
  const std::string full_path = output->root.path + "/" + output->path;
  const std::string extension = file_extension_lower(output->path);
  if (std::ranges::find(kOfficeExtensions, extension) == kOfficeExtensions.end()) {
    return fail(std::string(kNotAnOfficeFile));
  }
  // Held open until the opener has the path: the file checked is the file named.
  auto file = open_file_in_folder(output->root.folder.root.get(), output->path);
  if (!file) return fail(file.error());
  if (!is_valid_utf8(full_path)) return fail(std::string(kPathNotUnicode));
  if (!app.opener().open_path(full_path)) return fail(std::string(kNoOfficeApplication));
  return {};
}

// What an export needs once the user has chosen a place.
struct ExportSource {
  std::string default_name;
  // export_source sets exactly one of these two, according to the reference's source, and the
  // content writer branches on which one is set.
  std::optional<Record> attachment;  // the attachment's record
  std::optional<OutputFile> output;  // the produced file's folder and path
};

Result<ExportSource> export_source(AccountStore& store, const ArtifactCall& who) {
  ExportSource source;
  if (who.file.source == FileRef::Source::attachment) {
    auto files = chat_files_dir(store, who.workspace_id(), who.chat_id);
    if (!files) return fail(files.error());
    auto entry = parse_attachment_record(*files, who.file.file_id);
    if (!entry) return fail(entry.error());
    source.default_name = entry->record.name;
    source.attachment = std::move(entry->record);
    return source;
  }
  auto output = resolve_output_file(store, who.workspace_id(), who.chat_id, who.file);
  if (!output) return fail(output.error());
  // The proposed name is the text after the last '/', so "out/report.md" proposes "report.md".
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is proposed.
  source.default_name = output->path.substr(output->path.rfind('/') + 1);
  source.output = std::move(*output);
  return source;
}

Result<Json> export_artifact(AppHandle& app, const ArtifactCall& who, const std::optional<std::string>& draft) {
  ExportSource source;
  {
    // This block limits the first gate pass, so it ends before the draft check and the dialog.
    auto store = pass_account_gate(who.account);
    if (!store) return fail(store.error());
    auto found = export_source(**store, who);
    if (!found) return fail(found.error());
    source = std::move(*found);
  }
  // The draft is checked before the dialog, so a draft over kMaxDraftBytes or containing a zero
  // byte fails without asking the user for a place.
  if (draft && (draft->size() > kMaxDraftBytes || draft->find('\0') != std::string::npos)) {
    return fail(std::string(kDraftRule));
  }
  FileDialogOptions dialog;
  dialog.proposed_name = source.default_name;
  auto chosen = app.dialogs().save_file(dialog);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return Json(false);

  // The dialog may have been open for long: a sign-out meanwhile stops the export here.
  auto store = pass_account_gate(who.account);
  if (!store) return fail(store.error());
  // export_to_chosen_path calls this with the temporary file's descriptor. It captures the store
  // from the second gate pass by reference, and that store stays alive until export_artifact
  // returns.
  const auto content = [&](int fd) -> Status {
    if (draft) {
      // A draft may replace a note or a produced file, but not an imported attachment, which stays
      // read-only even in an export.
      if (source.attachment && source.attachment->kind != kKindMarkdown) return fail(std::string(kImportedReadOnly));
      return write_all_bytes(fd, *draft);
    }
    if (source.attachment) {
      auto files = chat_files_dir(**store, who.workspace_id(), who.chat_id);
      if (!files) return fail(files.error());
      auto loaded = load_attachment(*files, who.file.file_id);
      if (!loaded) return fail(loaded.error());
      return write_all_bytes(fd, loaded->content);
    }
    // A produced file is reopened below its root here, after the dialog, and streamed into the
    // copy instead of being read whole.
    auto file = open_file_in_folder(source.output->root.folder.root.get(), source.output->path);
    if (!file) return fail(file.error());
    return copy_remaining_bytes(file->get(), fd);
  };
  if (Status saved = export_to_chosen_path(**chosen, content); !saved) return fail(saved.error());
  return Json(true);
}

}  // namespace

Result<Answer> local_agent_preview_file(const CommandCall& call) {
  auto who = read_artifact_call(call);
  if (!who) return fail(who.error());
  // The frame's steps around a body whose answer is raw bytes, not JSON.
  auto job = spawn_blocking([who = std::move(*who)]() -> Result<std::string> {
    Result<std::string> bytes;
    {
      // The gate's store lives only for the read. The session is then checked again outside it,
      // and a refusal replaces bytes that were already read.
      auto store = pass_account_gate(who.account);
      if (!store) return fail(store.error());
      bytes = preview_bytes(**store, who);
    }
    // A read failure is returned as it is, without the second session check.
    if (!bytes) return bytes;
    if (auto again = check_session_again(who.account); !again) return fail(again.error());
    return bytes;
  });
  auto& outcome = job->wait();
  if (!outcome) return fail(std::move(outcome.error()));
  // One memcpy (byte pointers, not a loop converting each char) into memory on huge pages.
  const auto* first = reinterpret_cast<const std::uint8_t*>(outcome->data());
  RawBytes answer;
  answer.bytes.reserve(outcome->size());
  prefer_huge_pages(answer.bytes.data(), outcome->size());
  answer.bytes.assign(first, first + outcome->size());
  return Answer(std::move(answer));
}

Result<Answer> local_agent_save_text(const CommandCall& call) {
  auto who = read_artifact_call(call);
  if (!who) return fail(who.error());
  auto expected = call.args().text("expected");
  if (!expected) return fail(expected.error());
  auto text = call.args().text("text");
  if (!text) return fail(text.error());
  // account is copied out before *who is moved into the job.
  AccountCall account = who->account;
  return run_account_command(std::move(account), {},
                             [who = std::move(*who), expected = std::move(*expected), text = std::move(*text)](
                                 AccountStore& store, const AccountCall&) -> Result<Json> {
                               Status saved;
                               if (who.file.source == FileRef::Source::attachment) {
                                 saved = save_note(store, who, expected, text);
                               } else if (auto output = resolve_output_file(store, who.workspace_id(), who.chat_id,
                                                                            who.file);
                                          output) {
                                 saved = save_text_checked(output->root.folder.root.get(), output->path, expected, text);
                               } else {
                                 saved = fail(output.error());
                               }
                               if (!saved) return fail(saved.error());
                               return Json(nullptr);
                             });
}

Result<Answer> local_agent_edit_office(const CommandCall& call) {
  auto who = read_artifact_call(call);
  if (!who) return fail(who.error());
  AccountCall account = who->account;
  // The job gets its own shared app handle, which open_in_office uses to reach the opener.
  return run_account_command(std::move(account), {},
                             [app = call.shared_app(), who = std::move(*who)](AccountStore& store,
                                                                              const AccountCall&) -> Result<Json> {
                               if (Status opened = open_in_office(*app, store, who); !opened) {
                                 return fail(opened.error());
                               }
                               return Json(nullptr);
                             });
}

Result<Answer> local_agent_export_artifact(const CommandCall& call) {
  auto who = read_artifact_call(call);
  if (!who) return fail(who.error());
  auto draft = call.args().optional_text("draftText");
  if (!draft) return fail(draft.error());
  // This runs on the pool without run_account_command, because export_artifact passes the account
  // gate itself before and after the dialog.
  return answer_from_pool([app = call.shared_app(), who = std::move(*who), draft = std::move(*draft)]() -> Result<Json> {
    return export_artifact(*app, who, draft);
  });
}

}  // namespace quarvel
