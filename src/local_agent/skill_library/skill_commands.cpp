/*
 * Implements the three skill commands for the page. Each reads its text arguments in order,
 * returning the error of the first one that is missing, and then fetches the auth state. The
 * storage work runs on the blocking pool while this task waits for it. Install first resolves the
 * catalogue row and passes the extension access gate. It then downloads and verifies the file on
 * this task and only afterwards stores it.
 */
#include "common/completion.hpp"
#include "local_agent/extensions/extension_access.hpp"
#include "local_agent/skill_library/commands.hpp"
#include "local_agent/skill_library/skill_download.hpp"
#include "local_agent/skill_library/skill_tasks.hpp"

namespace quarvel {

Result<Answer> local_agent_save_skill(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto description = call.args().text("description");
  if (!description) return fail(description.error());
  auto instructions = call.args().text("instructions");
  if (!instructions) return fail(instructions.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());

  // The lambda captures locals by reference, which relies on the task being waited for before this
  // function returns.
  auto saving = spawn_blocking(
      [&] { return save_skill_task(**auth, *access_id, *workspace_id, *name, *description, *instructions); });
  Result<Json>& saved = saving->wait();
  if (!saved) return fail(saved.error());
  return Answer(std::move(*saved));
}

Result<Answer> local_agent_view_skill(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());

  // As with save, the reply is whatever JSON the task produced, moved into the answer unchanged.
  auto viewing = spawn_blocking([&] { return view_skill_task(**auth, *access_id, *workspace_id, *name); });
  Result<Json>& viewed = viewing->wait();
  if (!viewed) return fail(viewed.error());
  return Answer(std::move(*viewed));
}

Result<Answer> local_agent_install_skill(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());

  // An id that is not installable is rejected here, before any pool work or network access.
  auto row = installable_skill(*name);
  if (!row) return fail(row.error());
  auto gate = spawn_blocking([&] { return extension_access_check(**auth, *access_id, *workspace_id); });
  if (const Status& passed = gate->wait(); !passed) return fail(passed.error());
  // The download runs on the calling task, between the two pool jobs. A failed download or digest
  // check returns before anything is stored.
  auto text = download_library_skill(**row);
  if (!text) return fail(text.error());
  auto stored = spawn_blocking([&] { return install_library_skill(**auth, *access_id, *workspace_id, **row, *text); });
  if (const Status& installed = stored->wait(); !installed) return fail(installed.error());
  // Success answers null, since the stored skill is not echoed back.
  return Answer(Json(nullptr));
}

}  // namespace quarvel
