/*
 * Reads and changes a chat's link to one project of its workspace, and its legacy folder row.
 * Every query is scoped by workspace id, so a chat id from another workspace finds nothing.
 * bind_chat_project checks the chat, that it has no turn yet and that the project exists, before
 * it upserts or deletes the binding and then deletes the legacy folder row. select_chat_project
 * wraps that in an immediate transaction and raises the chat's revision. The readers put a legacy
 * folder ahead of a binding, and a nested optional tells an unknown chat apart from an unbound
 * one.
 */
#include "local_agent_store/chat_projects.hpp"

#include <array>
#include <initializer_list>

namespace quarvel {
namespace {

// Whether the query with these parameters yields a row.
Result<bool> any_row(SqliteDb& db, std::string_view sql, std::initializer_list<SqlValue> parameters) {
  // step() yields true when a first row came back; the statement is never stepped again, so only
  // whether a row exists matters.
  auto query = db.prepare(sql, parameters);
  if (!query) return fail(query.error());
  return query->step();
}

// The chat's bound project id (none inside when unbound), or none at all when the workspace
// has no such chat.
Result<std::optional<std::optional<std::string>>> chat_binding(SqliteDb& db, std::string_view workspace_id,
                                                               std::string_view chat_id) {
  // The LEFT JOIN keeps the chat row when it has no binding row, so an empty outer optional means
  // no such chat, while a NULL project id means the chat exists unbound.
  auto query = db.prepare(
      "SELECT p.project_id FROM local_agent_chats c "
      "LEFT JOIN local_agent_chat_projects p ON p.workspace_id=c.workspace_id AND p.chat_id=c.id "
      "WHERE c.workspace_id=?1 AND c.id=?2",
      {workspace_id, chat_id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  using Binding = std::optional<std::optional<std::string>>;
  if (!*row) return Binding();
  // A NULL here arises when the join finds no binding row: the chat exists and is unbound.
  if (query->column_is_null(0)) return Binding(std::optional<std::string>());
  auto project_id = query->column_text(0);
  if (!project_id) return fail(project_id.error());
  return Binding(std::optional<std::string>(std::move(*project_id)));
}

// The chat's legacy folder as a ProjectRow whose first member is std::nullopt and whose other
// three come from path, identity and label in that order; none when the chat has no folder row.
Result<std::optional<ProjectRow>> legacy_folder(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id) {
  auto query = db.prepare("SELECT path,identity,label FROM local_agent_folders WHERE workspace_id=?1 AND chat_id=?2",
                          {workspace_id, chat_id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ProjectRow>();
  std::array<std::string, 3> texts;  // path, identity, label
  for (int column = 0; column < 3; ++column) {
    auto text = query->column_text(column);
    if (!text) return fail(text.error());
    texts[column] = std::move(*text);
  }
  return std::optional<ProjectRow>(ProjectRow{std::nullopt, std::move(texts[0]), std::move(texts[1]), std::move(texts[2])});
}

}  // namespace

Status bind_chat_project(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                         const std::optional<std::string>& project_id) {
  // All three checks run before any write, so a refusal leaves both tables as they were.
  auto chat = any_row(db, "SELECT 1 FROM local_agent_chats WHERE workspace_id=?1 AND id=?2", {workspace_id, chat_id});
  if (!chat) return fail(chat.error());
  if (!*chat) return fail(std::string(kBindChatMissing));
  // LIMIT 1: a single turn of any status is enough to fix the chat's project.
  auto started = any_row(db, "SELECT 1 FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 LIMIT 1",
                         {workspace_id, chat_id});
  if (!started) return fail(started.error());
  if (*started) return fail(std::string(kChatProjectFixed));

  if (project_id) {
    auto project =
        any_row(db, "SELECT 1 FROM local_agent_projects WHERE workspace_id=?1 AND id=?2",
                {workspace_id, std::string_view(*project_id)});
    if (!project) return fail(project.error());
    if (!*project) return fail(std::string(kProjectRemoved));
    // Upsert on (workspace_id, chat_id): a chat holds at most one binding, and binding it again
    // replaces the project id.
    auto bound = db.run(
        "INSERT INTO local_agent_chat_projects(workspace_id,chat_id,project_id) VALUES(?1,?2,?3) "
        "ON CONFLICT(workspace_id,chat_id) DO UPDATE SET project_id=excluded.project_id",
        {workspace_id, chat_id, std::string_view(*project_id)});
    if (!bound) return fail(bound.error());
  } else {
    // Unbinding a chat that is already unbound deletes nothing and still succeeds.
    auto unbound =
        db.run("DELETE FROM local_agent_chat_projects WHERE workspace_id=?1 AND chat_id=?2", {workspace_id, chat_id});
    if (!unbound) return fail(unbound.error());
  }
  // Runs for bind and unbind alike, so after a successful call the legacy folder no longer takes
  // precedence over the binding in read_chat_project_rows.
  auto legacy = db.run("DELETE FROM local_agent_folders WHERE workspace_id=?1 AND chat_id=?2", {workspace_id, chat_id});
  if (!legacy) return fail(legacy.error());
  return {};
}

Result<std::optional<ChatProjectBinding>> read_chat_project(SqliteDb& db, std::string_view workspace_id,
                                                            std::string_view chat_id) {
  // The LEFT JOIN keeps a binding whose project row is gone; its label column is then NULL and the
  // label stays none.
  auto query = db.prepare(
      "SELECT b.project_id,p.label FROM local_agent_chat_projects b "
      "LEFT JOIN local_agent_projects p ON p.workspace_id=b.workspace_id AND p.id=b.project_id "
      "WHERE b.workspace_id=?1 AND b.chat_id=?2");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, chat_id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // No binding row: either an unbound chat or no such chat, which this reader does not tell apart.
  if (!*row) return std::optional<ChatProjectBinding>();
  auto project_id = query->column_text(0);
  if (!project_id) return fail(project_id.error());
  ChatProjectBinding binding{std::move(*project_id), std::nullopt};
  if (!query->column_is_null(1)) {
    auto label = query->column_text(1);
    if (!label) return fail(label.error());
    binding.label = std::move(*label);
  }
  return std::optional<ChatProjectBinding>(std::move(binding));
}

}  // namespace quarvel

namespace quarvel {

Status select_chat_project(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                           const std::optional<std::string>& project_id) {
  // Each early return below leaves the transaction uncommitted, so a failed check or write rolls
  // back the binding change as well.
  auto transaction = SqliteTransaction::begin_immediate(db);
  if (!transaction) return fail(transaction.error());
  if (auto bound = bind_chat_project(db, workspace_id, chat_id, project_id); !bound) return bound;
  // The revision rises even when the binding did not change, as when unbinding an unbound chat, so
  // every successful call outdates a revision the page held.
  auto raised =
      db.run("UPDATE local_agent_chats SET revision=revision+1 WHERE workspace_id=?1 AND id=?2", {workspace_id, chat_id});
  if (!raised) return fail(raised.error());
  return transaction->commit();
}

Result<ChatProjectRows> read_chat_project_rows(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id) {
  // Checked first, so an unknown chat fails with kBindChatMissing even when a legacy folder row
  // exists for its id.
  auto binding = chat_binding(db, workspace_id, chat_id);
  if (!binding) return fail(binding.error());
  if (!*binding) return fail(std::string(kBindChatMissing));
  auto legacy = legacy_folder(db, workspace_id, chat_id);
  if (!legacy) return fail(legacy.error());
  ChatProjectRows rows;
  // A legacy folder takes precedence over any binding: it is returned alone, and all_projects
  // stays false.
  if (*legacy) {
    rows.projects.push_back(std::move(**legacy));
    return rows;
  }
  const std::optional<std::string>& bound = **binding;
  // A bound id limits the list to that project, which is empty when the project was removed; no
  // binding passes none, and all_projects is then set.
  auto projects = list_projects_rows(db, workspace_id, bound ? std::optional<std::string_view>(*bound) : std::nullopt);
  if (!projects) return fail(projects.error());
  rows.projects = std::move(*projects);
  rows.all_projects = !bound;
  return rows;
}

Result<std::optional<std::string>> read_bound_project_id(SqliteDb& db, std::string_view workspace_id,
                                                         std::string_view chat_id) {
  auto binding = chat_binding(db, workspace_id, chat_id);
  if (!binding) return fail(binding.error());
  // The outer optional is empty only for an unknown chat, which this reader reports with the
  // no-rows text instead of kBindChatMissing.
  if (!*binding) return fail("Query returned no rows");
  return std::move(**binding);
}

}  // namespace quarvel
