/*
 * Account commands for a space's local workspaces: listing them, adding one picked in a folder
 * dialog, choosing one for a chat and removing one. Listing, choosing and removing each read their
 * arguments, then run one body on the locked account database through run_project_command and
 * answer with records or null. Adding runs whole on the blocking pool: it passes the account gate,
 * shows the dialog, inspects the picked folder, passes the gate again and stores the row, while
 * the command thread waits for the job.
 */
#include <memory>
#include <string>
#include <utility>

#include "auth/account_command.hpp"
#include "common/completion.hpp"
#include "local_agent_folder/commands.hpp"
#include "local_agent_folder/project_folders.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/projects.hpp"
#include "platform/app_handle.hpp"
#include "platform/dialog_choice.hpp"
#include "platform/dialogs.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kAddProjectTitle = "添加本机工作区，供此空间的本机对话读写";
// The add command's job was lost (it threw, or the pool dropped it).
constexpr std::string_view kProjectPickInterrupted = "工作区选择中断";

// The command frame with the body on the locked account database.
template <class Body>
Result<Answer> run_project_command(AccountCall who, Body body) {
  // The body is moved into the lambda, which takes the connection's lock for the body's whole run;
  // a failed lock fails the command before the body runs.
  return run_account_command(std::move(who), {},
                             [body = std::move(body)](AccountStore& store, const AccountCall& who) -> Result<Json> {
                               auto db = store.connection->lock();
                               if (!db) return fail(db.error());
                               return body(**db, who.workspace_id);
                             });
}

// Turns a store call that gives only a status into the command's answer: its error, else a JSON
// null.
Result<Json> null_on_success(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// The whole add, on the blocking pool.
Result<Json> add_project(AppHandle& app, const AccountCall& who) {
  // The first gate check refuses a caller before any dialog is shown; its store is dropped because
  // the second check below fetches it afresh.
  if (auto store = pass_account_gate(who); !store) return fail(store.error());
  FileDialogOptions dialog;
  dialog.title = kAddProjectTitle;
  auto chosen = app.dialogs().pick_folder(dialog);
  if (!chosen) return fail(chosen.error());
  // A cancelled dialog is no error: the add answers null and stores nothing.
  if (!*chosen) return Json(nullptr);
  auto path = dialog_choice_path((*chosen)->string());
  // A choice that dialog_choice_path cannot turn into a path is reported with the moved-folder
  // text.
  if (!path) return fail(std::string(kFolderMoved));
  // The folder is opened, named and identified before the database is touched, so a bad folder
  // fails without taking the connection.
  auto inspected = inspect_folder(*path);
  if (!inspected) return fail(inspected.error());

  // The dialog may have been open for long: a sign-out meanwhile stops the add here.
  auto store = pass_account_gate(who);
  if (!store) return fail(store.error());
  auto db = (*store)->connection->lock();
  if (!db) return fail(db.error());
  // The returned id becomes the record's id; the inspected path, identity and label are moved into
  // the row since nothing reads them afterwards.
  auto id = add_project_folder(**db, who.workspace_id, *inspected);
  if (!id) return fail(id.error());
  return project_record(
      ProjectRow{std::move(*id), std::move(inspected->path), std::move(inspected->identity), std::move(inspected->label)});
}

}  // namespace

Result<Answer> local_agent_list_projects(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  return run_project_command(std::move(*who), [](SqliteDb& db, const std::string& workspace_id) -> Result<Json> {
    auto rows = list_projects_rows(db, workspace_id);
    if (!rows) return fail(rows.error());
    Json records = Json::array();
    for (const ProjectRow& row : *rows) records.push_back(project_record(row));
    return records;
  });
}

Result<Answer> local_agent_add_project(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  // The job's own failure inside; the outer one only when the job itself was lost.
  auto job = spawn_blocking([app = call.shared_app(), who = std::move(*who)]() -> Result<Result<Json>> {
    return add_project(*app, who);
  });
  // The command thread blocks here until the dialog, the inspection and the store have all
  // finished.
  const Result<Result<Json>>& outcome = job->wait();
  if (!outcome) return fail(std::string(kProjectPickInterrupted));
  if (!*outcome) return fail(outcome->error());
  return Answer(**outcome);
}

Result<Answer> local_agent_select_project(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  // chatId is required text; projectId may be absent, and what optional_text gives for it is
  // passed to select_chat_project as it is.
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto project_id = call.args().optional_text("projectId");
  if (!project_id) return fail(project_id.error());
  return run_project_command(std::move(*who), [chat_id = std::move(*chat_id), project_id = std::move(*project_id)](
                                                      SqliteDb& db, const std::string& workspace_id) {
    return null_on_success(select_chat_project(db, workspace_id, chat_id, project_id));
  });
}

Result<Answer> local_agent_remove_project(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto project_id = call.args().text("projectId");
  if (!project_id) return fail(project_id.error());
  return run_project_command(std::move(*who), [project_id = std::move(*project_id)](
                                                      SqliteDb& db, const std::string& workspace_id) {
    return null_on_success(remove_project_row(db, workspace_id, project_id));
  });
}

}  // namespace quarvel
