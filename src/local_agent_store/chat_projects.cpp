#include "local_agent_store/chat_projects.hpp"

#include <initializer_list>

namespace quarvel {
namespace {

// Whether the query with these text parameters yields a row.
Result<bool> any_row(SqliteDb& db, std::string_view sql, std::initializer_list<std::string_view> parameters) {
  auto query = db.prepare(sql);
  if (!query) return fail(query.error());
  int index = 1;
  for (std::string_view value : parameters) {
    if (auto bound = query->bind_text(index++, value); !bound) return fail(bound.error());
  }
  return query->step();
}

}  // namespace

Status bind_chat_project(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                         const std::optional<std::string>& project_id) {
  auto chat = any_row(db, "SELECT 1 FROM local_agent_chats WHERE workspace_id=?1 AND id=?2", {workspace_id, chat_id});
  if (!chat) return fail(chat.error());
  if (!*chat) return fail(std::string(kBindChatMissing));
  auto started = any_row(db, "SELECT 1 FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 LIMIT 1",
                         {workspace_id, chat_id});
  if (!started) return fail(started.error());
  if (*started) return fail(std::string(kChatProjectFixed));

  if (project_id) {
    auto project =
        any_row(db, "SELECT 1 FROM local_agent_projects WHERE workspace_id=?1 AND id=?2", {workspace_id, *project_id});
    if (!project) return fail(project.error());
    if (!*project) return fail(std::string(kProjectRemoved));
    auto bound = db.run(
        "INSERT INTO local_agent_chat_projects(workspace_id,chat_id,project_id) VALUES(?1,?2,?3) "
        "ON CONFLICT(workspace_id,chat_id) DO UPDATE SET project_id=excluded.project_id",
        {workspace_id, chat_id, std::string_view(*project_id)});
    if (!bound) return fail(bound.error());
  } else {
    auto unbound =
        db.run("DELETE FROM local_agent_chat_projects WHERE workspace_id=?1 AND chat_id=?2", {workspace_id, chat_id});
    if (!unbound) return fail(unbound.error());
  }
  auto legacy = db.run("DELETE FROM local_agent_folders WHERE workspace_id=?1 AND chat_id=?2", {workspace_id, chat_id});
  if (!legacy) return fail(legacy.error());
  return {};
}

Result<std::optional<ChatProjectBinding>> read_chat_project(SqliteDb& db, std::string_view workspace_id,
                                                            std::string_view chat_id) {
  auto query = db.prepare(
      "SELECT b.project_id,p.label FROM local_agent_chat_projects b "
      "LEFT JOIN local_agent_projects p ON p.workspace_id=b.workspace_id AND p.id=b.project_id "
      "WHERE b.workspace_id=?1 AND b.chat_id=?2");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, chat_id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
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
