/*
 * Implements the page commands that save, view and install a workspace skill. Each reads the
 * caller's workspace-gated account call and its text arguments, then does its store work inside
 * run_account_command with the store's connection and the call's workspace id. Saving and viewing
 * hand off to save_page_skill and view_page_skill. Installing checks the name against the library,
 * runs the extension access check on a blocking task and downloads the file before the frame
 * stores it.
 */
#include "auth/account_command.hpp"
#include "common/completion.hpp"
#include "local_agent/extensions/commands.hpp"
#include "local_agent/extensions/extension_access.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/extensions/skill_page_work.hpp"
#include "local_agent/skill_library/skill_download.hpp"

namespace quarvel {

Result<Answer> local_agent_save_skill(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  // Arguments are read in turn; the first missing or invalid one stops the command before any
  // store work.
  if (!who) return fail(who.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto description = call.args().text("description");
  if (!description) return fail(description.error());
  auto instructions = call.args().text("instructions");
  if (!instructions) return fail(instructions.error());
  return run_account_command(std::move(*who), {},
                             [name = std::move(*name), description = std::move(*description),
                              instructions = std::move(*instructions)](AccountStore& store, const AccountCall& who) {
                               return save_page_skill(*store.connection, who.workspace_id, name, description,
                                                      instructions);
                             });
}

Result<Answer> local_agent_view_skill(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  return run_account_command(std::move(*who), {},
                             [name = std::move(*name)](AccountStore& store, const AccountCall& who) {
                               return view_page_skill(*store.connection, who.workspace_id, name);
                             });
}

Result<Answer> local_agent_install_skill(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());

  // A name that installable_skill refuses fails here, before the access check or any download.
  auto row = installable_skill(*name);
  if (!row) return fail(row.error());
  // The access check runs through spawn_blocking and is waited for; the download starts only once
  // it passes.
  auto gate = spawn_blocking([&] { return extension_access_check(*who); });
  if (const Status& passed = gate->wait(); !passed) return fail(passed.error());
  // The download runs before the frame is entered, and its failure returns before any store work.
  auto text = download_library_skill(**row);
  if (!text) return fail(text.error());
  // Stored through the frame: the gate again, the store, the session once more.
  return run_account_command(std::move(*who), {},
                             [row = *row, &text](AccountStore& store, const AccountCall& who) -> Result<Json> {
                               // Installing an already installed library skill succeeds without
                               // change, so a repeated install answers like a first one.
                               if (Status stored = insert_library_skill(*store.connection, who.workspace_id, *row,
                                                                        *text);
                                   !stored) {
                                 return fail(std::move(stored.error()));
                               }
                               // Success answers null.
                               return Json(nullptr);
                             });
}

}  // namespace quarvel
