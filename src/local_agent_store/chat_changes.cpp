/*
 * Creates, renames, updates the settings of and deletes a workspace's local agent chats in the
 * account database. Each change takes the connection's lock; create, delete and clear run in an
 * immediate transaction. Rename, settings and delete compare an expected revision or settings
 * value, so a change made since the caller read the chat fails with kChatChanged. Delete and clear
 * commit the row changes before cleaning the chats' files.
 */
#include "local_agent_store/chat_changes.hpp"

#include "common/ids.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/chat_records.hpp"
#include "store/chat_folders.hpp"

namespace quarvel {
namespace {

SqlValue optional_value(const std::optional<std::string>& text) {
  // An empty optional binds SQL NULL, which the settings compare and the nullable columns rely on.
  if (text) return std::string_view(*text);
  return nullptr;
}

// Counts every chat of the workspace, so clear_chats can tell whether the caller's list is
// complete.
Result<std::int64_t> count_chats(SqliteDb& db, std::string_view workspace_id) {
  auto count = db.prepare("SELECT COUNT(*) FROM local_agent_chats WHERE workspace_id=?1");
  if (!count) return fail(count.error());
  if (auto bound = count->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto row = count->step(); !row) return fail(row.error());
  return count->column_int64(0);
}

}  // namespace

Result<Json> create_chat(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                         const NewChat& chat) {
  // Without a context the chat is GENERAL with no reference id; with one, check_chat_context
  // decides both.
  ChatKind kind{"GENERAL", std::nullopt};
  if (chat.context) {
    auto checked = check_chat_context(*chat.context);
    if (!checked) return fail(checked.error());
    kind = std::move(*checked);
  }
  // The id and time are made before the lock is taken.
  const std::string id = new_uuid_text();
  const auto now = static_cast<std::int64_t>(now_unix_ms(clock));

  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto transaction = SqliteTransaction::begin_immediate(**db);
  if (!transaction) return fail(transaction.error());
  // The title is checked inside the transaction; without a given title kNewChatTitle is used and
  // auto_title becomes 1, so 0 marks a title the user chose.
  auto title = check_chat_title(chat.title ? *chat.title : kNewChatTitle);
  if (!title) return fail(title.error());
  std::optional<std::string> settings;
  if (chat.settings) settings = turn_settings_json_text(*chat.settings);
  // Revision starts at 1, and ?7 fills both created_at and updated_at with the same time.
  auto inserted = (*db)->run(
      "INSERT INTO local_agent_chats(id,workspace_id,title,auto_title,chat_kind,context_ref_id,revision,created_at,"
      "updated_at,settings) VALUES(?1,?2,?3,?4,?5,?6,1,?7,?7,?8)",
      {std::string_view(id), workspace_id, std::string_view(*title), std::int64_t{chat.title ? 0 : 1},
       std::string_view(kind.kind), optional_value(kind.ref_id), now, optional_value(settings)});
  if (!inserted) return fail(inserted.error());
  if (chat.project_id) {
    if (auto bound = bind_chat_project(**db, workspace_id, id, chat.project_id); !bound) return fail(bound.error());
  }
  // The chat is read back before commit, so an error there returns without committing.
  auto created = read_chat(**db, workspace_id, id);
  if (!created) return fail(created.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return created;
}

Result<Json> rename_chat(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                         std::string_view chat_id, std::string_view title, std::int64_t expected_revision) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto checked = check_chat_title(title);
  if (!checked) return fail(checked.error());
  const auto now = static_cast<std::int64_t>(now_unix_ms(clock));
  // E.g. expected_revision 4 matches a row at 4, which moves to 5; any other revision, or a
  // missing chat, changes no row.
  auto renamed = (*db)->run(
      "UPDATE local_agent_chats SET title=?1,auto_title=0,revision=revision+1,updated_at=?2 "
      "WHERE workspace_id=?3 AND id=?4 AND revision=?5",
      {std::string_view(*checked), now, workspace_id, chat_id, expected_revision});
  if (!renamed) return fail(renamed.error());
  if (*renamed == 0) return fail(std::string(kChatChanged));
  return read_chat(**db, workspace_id, chat_id);
}

Result<Json> set_chat_settings(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                               const TurnSettings& settings, const std::optional<TurnSettings>& expected) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // Settings are compared by their JSON text, so only a stored text equal to the serialized
  // `expected` matches.
  const std::string text = turn_settings_json_text(settings);
  std::optional<std::string> compared;
  if (expected) compared = turn_settings_json_text(*expected);
  // IS, so that a chat without settings matches an absent `expected`.
  auto changed = (*db)->run(
      "UPDATE local_agent_chats SET settings=?1,revision=revision+1 WHERE workspace_id=?2 AND id=?3 AND settings IS ?4",
      {std::string_view(text), workspace_id, chat_id, optional_value(compared)});
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(std::string(kChatChanged));
  return read_chat(**db, workspace_id, chat_id);
}

Status delete_chat_rows(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                        std::int64_t expected_revision) {
  // The caller must hold the transaction; both delete_chat and clear_chats run this inside theirs.
  auto chat = read_chat(db, workspace_id, chat_id);
  if (!chat) return fail(chat.error());
  // A chat with an active turn is refused until the turn stops.
  if (!(*chat)["activeTurnId"].is_null()) return fail(std::string(kStopTurnBeforeDelete));
  if ((*chat)["revision"].get<std::int64_t>() != expected_revision) return fail(std::string(kChatChanged));
  // The folder removal is queued before the row is deleted, in the same transaction.
  if (auto queued = queue_chat_folder_removal(db, workspace_id, chat_id); !queued) return queued;
  // Turns, model calls, tool events, steering, summary, jobs, schedules, work state, legacy
  // folder and project binding go with it through the schema's cascading deletes.
  auto deleted = db.run("DELETE FROM local_agent_chats WHERE workspace_id=?1 AND id=?2", {workspace_id, chat_id});
  if (!deleted) return fail(deleted.error());
  return {};
}

Status delete_chat(AccountConnection& connection, const std::filesystem::path& account_dir,
                   std::string_view workspace_id, std::string_view chat_id, std::int64_t expected_revision) {
  {
    // The inner block's handle and transaction go out of scope before clean_chat_files, which is
    // given the connection itself.
    auto db = connection.lock();
    if (!db) return fail(db.error());
    auto transaction = SqliteTransaction::begin_immediate(**db);
    if (!transaction) return fail(transaction.error());
    if (auto deleted = delete_chat_rows(**db, workspace_id, chat_id, expected_revision); !deleted) return deleted;
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  return clean_chat_files(connection, account_dir, std::string(workspace_id), std::string(chat_id));
}

Status clear_chats(AccountConnection& connection, const std::filesystem::path& account_dir,
                   std::string_view workspace_id,
                   const std::vector<std::pair<std::string, std::int64_t>>& expected_revisions) {
  {
    auto db = connection.lock();
    if (!db) return fail(db.error());
    auto transaction = SqliteTransaction::begin_immediate(**db);
    if (!transaction) return fail(transaction.error());
    auto chats = count_chats(**db, workspace_id);
    if (!chats) return fail(chats.error());
    // E.g. three chats in the workspace and two pairs given fail here, so a chat created since the
    // caller listed them is never deleted unseen.
    if (static_cast<std::size_t>(*chats) != expected_revisions.size()) return fail(std::string(kChatChanged));
    for (const auto& [chat_id, revision] : expected_revisions) {
      // Any refused chat returns before commit, so no chat in the list is deleted.
      if (auto deleted = delete_chat_rows(**db, workspace_id, chat_id, revision); !deleted) return deleted;
    }
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  // A null chat id asks for the files of the whole workspace's chats.
  return clean_chat_files(connection, account_dir, std::string(workspace_id), std::nullopt);
}

}  // namespace quarvel
