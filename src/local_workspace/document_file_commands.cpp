// Single documents to and from files the user picks in a dialog. The dialog may stay open
// for long: no account store is held across it, so the session is checked again after it.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "auth/account_command.hpp"
#include "common/atomic_file.hpp"
#include "common/file_names.hpp"
#include "local_workspace/commands.hpp"
#include "local_workspace/imported_file.hpp"
#include "store/documents.hpp"

namespace quarvel {
namespace {

// A proposed export name holds at most 80 characters of the cleaned title, before ".md" is
// appended.
constexpr std::size_t kMaxExportTitleChars = 80;

}  // namespace

Result<Answer> import_document(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  // Only the account call and the workspace id are read on the calling thread; the gate, the
  // dialog and the write all run in this closure, which holds the app through a shared handle so
  // it can reach the dialogs.
  return answer_from_pool([app = call.shared_app(), who = std::move(*who),
                           workspace_id = std::move(*workspace_id)]() -> Result<Json> {
    {
      auto store = pass_account_gate(who);
      if (!store) return fail(store.error());
      // An unknown workspace fails here, before the user is shown any dialog.
      if (Status exists = workspace_exists(*(*store)->connection, workspace_id); !exists) return fail(exists.error());
    }
    FileDialogOptions dialog;
    dialog.filters = {{"文字资料", {"txt", "md", "markdown"}}};
    auto chosen = app->dialogs().open_file(dialog);
    if (!chosen) return fail(chosen.error());
    // A cancelled dialog answers null and writes nothing.
    if (!*chosen) return Json(nullptr);
    SaveDocument save;
    save.workspace_id = workspace_id;
    save.kind = "material";
    save.status = "draft";
    // The file is read and checked before the second gate pass, so a wrong extension, a file over
    // 2 MiB or text that is not UTF-8 fails with the page's text.
    auto file = read_imported_file(**chosen);
    if (!file) return fail(file.error());
    save.title = std::move(file->title);
    save.body = std::move(file->text);
    // A sign-out while the dialog was open stops the import here.
    auto store = pass_account_gate(who);
    if (!store) return fail(store.error());
    return save_document_row(*(*store)->connection, save, who.auth->clock);
  });
}

Result<Answer> export_document(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  return answer_from_pool([app = call.shared_app(), who = std::move(*who), workspace_id = std::move(*workspace_id),
                           id = std::move(*id)]() -> Result<Json> {
    // The document is copied out of the braced block, so the store the gate gave is let go before
    // the dialog opens.
    Json document;
    {
      auto store = pass_account_gate(who);
      if (!store) return fail(store.error());
      auto read = read_document_row(*(*store)->connection, workspace_id, id);
      if (!read) return fail(read.error());
      document = std::move(*read);
    }
    FileDialogOptions dialog;
    dialog.filters = {{"Markdown", {"md"}}};
    // For example a title cleaned to "Notes" proposes "Notes.md"; control characters in the title
    // are replaced by clean_file_name, not dropped.
    dialog.proposed_name =
        clean_file_name(document["title"].get<std::string>(), kMaxExportTitleChars, ControlChars::replace) + ".md";
    auto chosen = app->dialogs().save_file(dialog);
    if (!chosen) return fail(chosen.error());
    // A cancelled dialog answers false; a failed write answers its error instead.
    if (!*chosen) return Json(false);
    if (Status written = write_chosen_file(**chosen, document["body"].get<std::string>()); !written) {
      return fail(written.error());
    }
    return Json(true);
  });
}

}  // namespace quarvel
