/*
 * Stores the life of an agent turn in SQLite. begin_turn checks the message and inserts the turn
 * as 'running' while updating its chat. append_assistant_text, record_model_call and
 * insert_tool_event add to the turn only while it is still 'running'. finish_turn moves it to an
 * end status once. Each write names the workspace, chat and turn id together with status='running'
 * in its WHERE, so the turn's status column is the shared state that orders these calls. Steps
 * with several statements run inside an immediate transaction and commit them together.
 */
#include "local_agent_store/turns.hpp"

#include "common/ids.hpp"
#include "common/text.hpp"
#include "local_agent_store/chat_records.hpp"
#include "store/local_id.hpp"

namespace quarvel {
namespace {

// Only an object whose "id" is a non-empty string counts. Its other keys are stored as sent,
// unchecked.
bool is_attachment_record(const Json& attachment) {
  if (!attachment.is_object()) return false;
  auto id = attachment.find("id");
  return id != attachment.end() && id->is_string() && !id->get_ref<const std::string&>().empty();
}

// The attachments' stored text, after their checks.
Result<std::string> attachments_text(const Json& attachments) {
  // A non-array is refused like a bad element, so a send with no attachments must pass an empty
  // array, not null.
  if (!attachments.is_array() || attachments.size() > kMaxMessageAttachments) return fail(std::string(kAttachmentsRule));
  for (const Json& attachment : attachments) {
    if (!is_attachment_record(attachment)) return fail(std::string(kAttachmentsRule));
  }
  std::string text = write_json(attachments);
  // The limit applies to the compact text as stored. Sixteen valid records can still fail here if
  // their JSON exceeds kMaxAttachmentsJsonBytes.
  if (text.size() > kMaxAttachmentsJsonBytes) return fail(std::string(kAttachmentsTooLarge));
  return text;
}

// Whether this turn id already names a turn; fails when that turn holds another message.
Result<bool> is_repeated_send(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                              std::string_view turn_id, std::string_view text, std::string_view attachments) {
  auto query =
      db.prepare("SELECT user_text,attachments FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND id=?3");
  if (!query) return fail(query.error());
  for (auto [index, value] : {std::pair{1, workspace_id}, {2, chat_id}, {3, turn_id}}) {
    if (auto bound = query->bind_text(index, value); !bound) return fail(bound.error());
  }
  auto row = query->step();
  if (!row) return fail(row.error());
  // No row means the turn id is fresh.
  if (!*row) return false;
  auto stored_text = query->column_text(0);
  if (!stored_text) return fail(stored_text.error());
  auto stored_attachments = query->column_text(1);
  if (!stored_attachments) return fail(stored_attachments.error());
  if (*stored_text != text || *stored_attachments != attachments) return fail(std::string(kRequestIdReused));
  return true;
}

}  // namespace

// The exact kTurnStopped match is tested before the unknown-outcome test, and no error at all
// means "completed".
std::string_view turn_status_for(const std::optional<std::string>& error) {
  if (!error) return "completed";
  if (*error == kTurnStopped) return "cancelled";
  if (is_unknown_outcome(*error)) return "unknown";
  return "failed";
}

std::string automatic_chat_title(std::string_view text) {
  // Words joined by single spaces...
  std::string joined;
  bool in_word = false;
  // next_char advances pos over one character, and start to pos are that character's bytes, so
  // multi-byte characters are copied whole. For example, "  hello \n world " becomes "hello
  // world".
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    // A space is added only between a finished word and the next one, so there are no leading,
    // trailing or doubled spaces.
    if (!in_word && !joined.empty()) joined += ' ';
    in_word = true;
    joined.append(text.substr(start, pos - start));
  }
  // ...then without control characters, cut to 50 characters.
  std::string title;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, and skipped control characters are not counted. A text
  // of 60 CJK characters keeps its first 50.
  for (std::size_t pos = 0; pos < joined.size() && chars < kMaxAutomaticTitleChars;) {
    const std::size_t start = pos;
    if (is_control_char(next_char(joined, pos))) continue;
    title.append(joined, start, pos - start);
    ++chars;
  }
  // The title is empty when the text was blank or held only control characters, as in an
  // attachments-only send.
  if (title.empty()) return std::string(kAttachmentsOnlyTitle);
  return title;
}

Result<bool> begin_turn(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                        std::string_view chat_id, std::string_view turn_id, std::string_view text,
                        const Json& attachments) {
  // Every input check runs before the lock is taken, so a bad send never waits on the database.
  if (auto id = check_local_id(turn_id); !id) return fail(id.error());
  const bool has_attachments = attachments.is_array() && !attachments.empty();
  // The size check is in bytes. Blank text passes only when at least one attachment is present.
  if ((trim_white_space(text).empty() && !has_attachments) || text.size() > kMaxMessageBytes) {
    return fail(std::string(kMessageRule));
  }
  auto stored_attachments = attachments_text(attachments);
  if (!stored_attachments) return fail(stored_attachments.error());

  auto db = connection.lock();
  if (!db) return fail(db.error());
  // Taking the write lock up front means the repeat check, the active-turn check and both writes
  // see one state with no other writer in between.
  auto transaction = SqliteTransaction::begin_immediate(**db);
  if (!transaction) return fail(transaction.error());
  auto chat = read_chat(**db, workspace_id, chat_id);
  if (!chat) return fail(chat.error());
  // The repeat check comes before the active-turn check. Resending the turn that is still running
  // therefore returns false instead of kTurnAlreadyRunning.
  auto repeated = is_repeated_send(**db, workspace_id, chat_id, turn_id, text, *stored_attachments);
  if (!repeated) return fail(repeated.error());
  if (*repeated) return false;
  if (!(*chat)["activeTurnId"].is_null()) return fail(std::string(kTurnAlreadyRunning));

  const auto now = static_cast<std::int64_t>(now_unix_ms(clock));
  auto inserted = (*db)->run(
      "INSERT INTO local_agent_turns(id,workspace_id,chat_id,user_text,attachments,status,created_at) "
      "VALUES(?1,?2,?3,?4,?5,'running',?6)",
      {turn_id, workspace_id, chat_id, text, std::string_view(*stored_attachments), now});
  if (!inserted) return fail(inserted.error());
  const std::string title = automatic_chat_title(text);
  // When auto_title is nonzero the title is replaced. auto_title is then cleared in every case, so
  // only the first message can name the chat.
  auto updated = (*db)->run(
      "UPDATE local_agent_chats SET title=CASE WHEN auto_title<>0 THEN ?1 ELSE title END,auto_title=0,"
      "revision=revision+1,updated_at=?2 WHERE workspace_id=?3 AND id=?4",
      {std::string_view(title), now, workspace_id, chat_id});
  if (!updated) return fail(updated.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return true;
}

Status append_assistant_text(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                             std::string_view turn_id, std::string_view piece) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // The size guard is evaluated on the stored text, without reading it back.
  auto changed = (*db)->run(
      "UPDATE local_agent_turns SET assistant_text=assistant_text||?4 "
      "WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND status='running' "
      "AND length(CAST(assistant_text AS BLOB))+?5<=?6",
      {workspace_id, chat_id, turn_id, piece, static_cast<std::int64_t>(piece.size()),
       static_cast<std::int64_t>(kMaxAnswerBytes)});
  if (!changed) return fail(changed.error());
  // Zero rows covers a finished turn, a missing turn and a size overflow alike, and the three are
  // not told apart.
  if (*changed == 0) return fail(std::string(kAnswerNotStored));
  return {};
}

Result<std::string> record_model_call(AccountConnection& connection, std::string_view workspace_id,
                                      std::string_view chat_id, std::string_view turn_id, std::uint32_t call_index) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // The lookup and the insert share one transaction, so two asks for the same index cannot make
  // two different request ids.
  auto transaction = SqliteTransaction::begin_immediate(**db);
  if (!transaction) return fail(transaction.error());

  auto query = (*db)->prepare(
      "SELECT request_id FROM local_agent_model_calls "
      "WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3 AND call_index=?4");
  if (!query) return fail(query.error());
  for (auto [index, value] : {std::pair{1, workspace_id}, {2, chat_id}, {3, turn_id}}) {
    if (auto bound = query->bind_text(index, value); !bound) return fail(bound.error());
  }
  if (auto bound = query->bind_int64(4, call_index); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // A stored id is returned even if the turn has since finished. The running check applies only to
  // a new call.
  if (*row) return query->column_text(0);  // asked before: the same id, nothing written

  const std::string request_id = new_uuid_text();
  // INSERT ... SELECT inserts nothing when the turn is absent or no longer running, and that empty
  // insert becomes kTurnNotRunning below.
  auto inserted = (*db)->run(
      "INSERT INTO local_agent_model_calls(workspace_id,chat_id,turn_id,call_index,request_id) "
      "SELECT workspace_id,chat_id,id,?4,?5 FROM local_agent_turns "
      "WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND status='running'",
      {workspace_id, chat_id, turn_id, static_cast<std::int64_t>(call_index), std::string_view(request_id)});
  if (!inserted) return fail(inserted.error());
  if (*inserted == 0) return fail(std::string(kTurnNotRunning));
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return request_id;
}

Status finish_turn(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                   std::string_view chat_id, std::string_view turn_id, std::string_view status,
                   const std::optional<std::string>& error) {
  // The status is validated before the lock, and the error text is cut before it as well.
  if (status != "completed" && status != "cancelled" && status != "failed" && status != "unknown") {
    return fail(std::string(kTurnStatusInvalid));
  }
  std::optional<std::string_view> stored_error;
  // The cut is in characters: an error of 3,000 characters keeps its first 2,048.
  if (error) stored_error = prefix_chars(*error, kMaxTurnErrorChars);

  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto transaction = SqliteTransaction::begin_immediate(**db);
  if (!transaction) return fail(transaction.error());
  const auto now = static_cast<std::int64_t>(now_unix_ms(clock));
  // Because the WHERE requires status='running', a second finish changes zero rows and fails with
  // kTurnNotRunning.
  auto finished = (*db)->run(
      "UPDATE local_agent_turns SET status=?4,error=?5,finished_at=?6 "
      "WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND status='running'",
      {workspace_id, chat_id, turn_id, status, stored_error ? SqlValue(*stored_error) : SqlValue(nullptr), now});
  if (!finished) return fail(finished.error());
  if (*finished == 0) return fail(std::string(kTurnNotRunning));
  // The chat update shares the transaction with the turn update, and its changed count is not
  // checked.
  auto chat = (*db)->run("UPDATE local_agent_chats SET updated_at=?3,revision=revision+1 WHERE workspace_id=?1 AND id=?2",
                         {workspace_id, chat_id, now});
  if (!chat) return fail(chat.error());
  return transaction->commit();
}

Status insert_tool_event(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                         std::string_view turn_id, std::string_view event_text) {
  // The byte limit is checked before the lock is taken.
  if (event_text.size() > kMaxToolEventBytes) return fail(std::string(kToolEventInvalid));
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // The count covers every event of the turn, so the 257th insert fails with kToolEventNotStored,
  // the same text a finished turn gives.
  auto inserted = (*db)->run(
      "INSERT INTO local_agent_tool_events(workspace_id,chat_id,turn_id,event)\n"
      "         SELECT workspace_id,chat_id,id,?4 FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND "
      "id=?3 AND status='running'\n"
      "         AND (SELECT count(*) FROM local_agent_tool_events WHERE workspace_id=?1 AND chat_id=?2 AND "
      "turn_id=?3)<256",
      {workspace_id, chat_id, turn_id, event_text});
  if (!inserted) return fail(inserted.error());
  if (*inserted == 0) return fail(std::string(kToolEventNotStored));
  return {};
}

}  // namespace quarvel
