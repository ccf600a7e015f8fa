#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/account_command.hpp"
#include "common/completion.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/commands.hpp"
#include "local_agent_files/exported_copy.hpp"
#include "local_agent_files/picked_files.hpp"
#include "local_agent_store/chat_dir.hpp"
#include "platform/app_handle.hpp"
#include "platform/dialog_choice.hpp"
#include "platform/dialogs.hpp"

namespace quarvel {
namespace {

// The command's job was lost (it threw, or the pool dropped it).
constexpr std::string_view kPickInterrupted = "文件导入中断";
constexpr std::string_view kExportInterrupted = "文件导出中断";
constexpr std::string_view kSaveLocationUnreadable = "无法解析所选位置";

// The open dialog's one filter, the accepted extensions in the order the user reads them.
const FileFilter& picked_files_filter() {
  static const FileFilter filter{"本机资料", {"txt", "md", "markdown", "csv", "tsv", "json", "pdf", "docx", "xlsx",
                                              "pptx", "jpg", "jpeg", "png", "webp"}};
  return filter;
}

// The workspace gate, then the chat's "files" folder; the account store is let go at once.
Result<std::filesystem::path> gate_and_files(const AccountCall& who, const std::string& chat_id) {
  auto store = pass_account_gate(who);
  if (!store) return fail(store.error());
  return chat_files_dir(**store, who.workspace_id, chat_id);
}

// The workspace gate and the chat's existence, holding nothing afterwards.
Status gate_and_chat(const AccountCall& who, const std::string& chat_id) {
  auto store = pass_account_gate(who);
  if (!store) return fail(store.error());
  auto folder = chat_dir(**store, who.workspace_id, chat_id);
  if (!folder) return fail(folder.error());
  return {};
}

Result<Json> pick_files(AppHandle& app, const AccountCall& who, const std::string& chat_id) {
  if (auto checked = gate_and_chat(who, chat_id); !checked) return fail(checked.error());
  FileDialogOptions dialog;
  dialog.filters = {picked_files_filter()};
  auto chosen = app.dialogs().open_files(dialog);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return Json::array();
  if ((*chosen)->size() > kMaxPickedFiles) return fail(std::string(kTooManyPickedFiles));
  // The dialog may have been open for long: a sign-out or a deleted chat stops the pick here.
  if (auto checked = gate_and_chat(who, chat_id); !checked) return fail(checked.error());
  auto items = validate_picked_files(**chosen);
  if (!items) return fail(items.error());
  auto files = gate_and_files(who, chat_id);
  if (!files) return fail(files.error());
  return import_attachments(*files, *items);
}

Result<Json> export_file(AppHandle& app, const AccountCall& who, const std::string& chat_id,
                         const std::string& file_id) {
  std::string proposed_name;
  {
    auto files = gate_and_files(who, chat_id);
    if (!files) return fail(files.error());
    auto entry = parse_attachment_record(*files, file_id);
    if (!entry) return fail(entry.error());
    proposed_name = std::move(entry->record.name);
  }
  FileDialogOptions dialog;
  dialog.proposed_name = std::move(proposed_name);
  auto chosen = app.dialogs().save_file(dialog);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return Json(false);
  auto target = dialog_choice_path((*chosen)->string());
  if (!target) return fail(std::string(kSaveLocationUnreadable));
  auto files = gate_and_files(who, chat_id);
  if (!files) return fail(files.error());
  // Read now, after the dialog: a note edited meanwhile is saved as it is now.
  auto attachment = load_attachment(*files, file_id);
  if (!attachment) return fail(attachment.error());
  if (auto saved = write_exported_copy(*target, attachment->content); !saved) return fail(saved.error());
  return Json(true);
}

// Runs `body` as one job of the blocking pool; `lost` answers when the job itself was lost.
// A session that ended meanwhile answers with its refusal, as every account command does.
template <class Body>
Result<Answer> run_file_job(const AccountCall& who, Body body, std::string_view lost) {
  // The job's own failure inside; the outer one only when the job itself was lost.
  auto job = spawn_blocking([who, body = std::move(body)]() -> Result<Result<Json>> {
    Result<Json> result = body();
    if (!result) return result;
    if (auto again = check_session_again(who); !again) return Result<Json>(fail(again.error()));
    return result;
  });
  const Result<Result<Json>>& outcome = job->wait();
  if (!outcome) return fail(std::string(lost));
  if (!*outcome) return fail(outcome->error());
  return Answer(**outcome);
}

}  // namespace

Result<Answer> local_agent_pick_files(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto chat_id = call.args().text("sessionId");
  if (!chat_id) return fail(chat_id.error());
  return run_file_job(*who, [app = call.shared_app(), who = *who, chat_id = std::move(*chat_id)] {
    return pick_files(*app, who, chat_id);
  },
                      kPickInterrupted);
}

Result<Answer> local_agent_export_file(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto chat_id = call.args().text("sessionId");
  if (!chat_id) return fail(chat_id.error());
  auto file_id = call.args().text("fileId");
  if (!file_id) return fail(file_id.error());
  return run_file_job(*who, [app = call.shared_app(), who = *who, chat_id = std::move(*chat_id),
                            file_id = std::move(*file_id)] { return export_file(*app, who, chat_id, file_id); },
                      kExportInterrupted);
}

}  // namespace quarvel
