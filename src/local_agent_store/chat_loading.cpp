/*
 * Loads one chat for the page or for the model, in a single read transaction on the locked
 * connection. A page starts at the newest turn or just before a given one and picks how many turns
 * fit from byte sizes that SQLite computes without reading the texts. It then loads those rows,
 * turns each into a user message and an assistant message, trims again by the real JSON size and
 * gives a cursor for the next older page. Model history starts after the stored context summary,
 * keeps only the turns that count for the model, cuts long texts inside SQLite and keeps the
 * newest turns within a byte budget.
 */
#include "local_agent_store/chat_loading.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/chat_records.hpp"
#include "local_agent_store/work_state.hpp"
#include "store/local_id.hpp"

namespace quarvel {
namespace {

// Room for the page's own keys (olderCursor, messages) beside the chat.
constexpr std::size_t kPageJsonAllowance = 192;
// Serves as the upper rowid bound when no beforeTurnId is given, so every turn qualifies. It is
// also the starting low bound, so when the size query yields no row the load range selects no
// turn.
constexpr std::int64_t kNoCursor = std::numeric_limits<std::int64_t>::max();

// The tool events whose completion keeps a failed or stopped turn in the model's history.
constexpr std::string_view kLastingTools = "'write','edit','write_markdown','present_file','create_goal','update_goal'";

// One local_agent_turns row as read_turn maps it; model history selects finished_at as NULL.
struct TurnRow {
  std::string id;
  std::string user_text;
  std::string attachments;
  std::string assistant_text;
  std::string status;
  Json error;  // text or null
  std::int64_t created_at = 0;
  Json finished_at;  // number or null
};

// When model is true: tool events are compact, a running turn gets no steering, and the assistant
// message has no finishedAt.
struct Mode {
  bool model = false;
};

// Binds ?1 workspace, ?2 chat, then the given integers from ?3 on.
Status bind_chat(SqliteStatement& query, std::string_view workspace_id, std::string_view chat_id,
                 std::initializer_list<std::int64_t> numbers = {}) {
  // For example, bind_chat(q, w, c, {low, cursor}) binds ?1=w, ?2=c, ?3=low and ?4=cursor. The
  // first failing bind is returned.
  if (auto bound = query.bind_text(1, workspace_id); !bound) return bound;
  if (auto bound = query.bind_text(2, chat_id); !bound) return bound;
  int index = 3;
  for (std::int64_t number : numbers) {
    if (auto bound = query.bind_int64(index++, number); !bound) return bound;
  }
  return {};
}

// A NULL column becomes JSON null rather than empty text, so "no error" stays distinct from an
// empty one.
Result<Json> nullable_text(const SqliteStatement& row, int column) {
  if (row.column_is_null(column)) return Json(nullptr);
  auto text = row.column_text(column);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

// Columns id, user_text, attachments, assistant_text, status, error, created_at, finished_at.
Result<TurnRow> read_turn(const SqliteStatement& row) {
  TurnRow turn;
  std::string* texts[] = {&turn.id, &turn.user_text, &turn.attachments, &turn.assistant_text, &turn.status};
  // The first five columns are read as text in the SELECT order id, user_text, attachments,
  // assistant_text, status; both turn queries keep that order.
  for (int column = 0; column < 5; ++column) {
    auto text = row.column_text(column);
    if (!text) return fail(text.error());
    *texts[column] = std::move(*text);
  }
  auto error = nullable_text(row, 5);
  if (!error) return fail(error.error());
  turn.error = std::move(*error);
  auto created = row.column_int64(6);
  if (!created) return fail(created.error());
  turn.created_at = *created;
  if (!row.column_is_null(7)) {
    auto finished = row.column_int64(7);
    if (!finished) return fail(finished.error());
    turn.finished_at = *finished;
  }
  return turn;
}

Result<std::vector<TurnRow>> read_turns(SqliteStatement& query) {
  std::vector<TurnRow> turns;
  for (;;) {
    auto row = query.step();
    if (!row) return fail(row.error());
    // step gives false once the rows run out, which ends the list. Any step or column error
    // discards the rows read so far.
    if (!*row) return turns;
    auto turn = read_turn(query);
    if (!turn) return fail(turn.error());
    turns.push_back(std::move(*turn));
  }
}

// Every row's first column as text.
Result<std::vector<std::string>> read_texts(SqliteStatement& query) {
  std::vector<std::string> texts;
  for (;;) {
    auto row = query.step();
    if (!row) return fail(row.error());
    if (!*row) return texts;
    auto text = query.column_text(0);
    if (!text) return fail(text.error());
    texts.push_back(std::move(*text));
  }
}

// The SQL must use ?1 for the workspace, ?2 for the chat and ?3 for the turn, the order bound
// here.
Result<std::vector<std::string>> turn_texts(SqliteDb& db, std::string_view sql, std::string_view workspace_id,
                                            std::string_view chat_id, std::string_view turn_id) {
  auto query = db.prepare(sql);
  if (!query) return fail(query.error());
  if (auto bound = bind_chat(*query, workspace_id, chat_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(3, turn_id); !bound) return fail(bound.error());
  return read_texts(*query);
}

// The tool events of a turn in stored order: whole, or for the model reduced inside SQLite.
Result<Json> tool_events(SqliteDb& db, Mode mode, std::string_view workspace_id, std::string_view chat_id,
                         std::string_view turn_id) {
  static constexpr std::string_view kFull =
      "SELECT event FROM local_agent_tool_events WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3 ORDER BY rowid";
  // Keeps each event's name and status and a fixed set of result fields, each text cut to a fixed
  // number of characters; size and currentVersion are copied as JSON. Fields the event lacks come
  // out as JSON null.
  static constexpr std::string_view kCompact =
      "SELECT json_object('name',json_extract(event,'$.name'),'status',json_extract(event,'$.status'),"
      "'result',json_object("
      "'id',substr(json_extract(event,'$.result.id'),1,128),"
      "'name',substr(json_extract(event,'$.result.name'),1,512),"
      "'path',substr(json_extract(event,'$.result.path'),1,2048),"
      "'location',substr(json_extract(event,'$.result.location'),1,32),"
      "'projectId',substr(json_extract(event,'$.result.projectId'),1,128),"
      "'kind',substr(json_extract(event,'$.result.kind'),1,32),"
      "'mimeType',substr(json_extract(event,'$.result.mimeType'),1,128),"
      "'size',event->'$.result.size',"
      "'planId',substr(json_extract(event,'$.result.planId'),1,128),"
      "'title',substr(json_extract(event,'$.result.title'),1,256),"
      "'currentVersion',event->'$.result.currentVersion')) "
      "FROM local_agent_tool_events WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3 ORDER BY rowid";
  auto texts = turn_texts(db, mode.model ? kCompact : kFull, workspace_id, chat_id, turn_id);
  if (!texts) return fail(texts.error());
  Json events = Json::array();
  for (const std::string& text : *texts) {
    // Each row is parsed back into JSON, and one unparsable event fails the whole load.
    auto event = parse_json(text);
    if (!event) return fail(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

struct TurnMessages {
  Json user;
  Json assistant;
};

Result<TurnMessages> build_messages(SqliteDb& db, Mode mode, std::string_view workspace_id, std::string_view chat_id,
                                    const TurnRow& turn) {
  auto attachments = parse_json(turn.attachments);
  if (!attachments) return fail(attachments.error());
  auto tools = tool_events(db, mode, workspace_id, chat_id, turn.id);
  if (!tools) return fail(tools.error());

  std::string content = turn.user_text;
  // A running turn sent to the model keeps its plain user text. Everywhere else the turn's
  // steering texts are appended in stored order. For example, user text A with steering B and C
  // gives A, then B and then C, each after a blank line and a label prefix.
  if (!(mode.model && turn.status == "running")) {
    auto steering = turn_texts(
        db, "SELECT text FROM local_agent_steering WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3 ORDER BY rowid",
        workspace_id, chat_id, turn.id);
    if (!steering) return fail(steering.error());
    for (const std::string& text : *steering) content += "\n\n补充：" + text;
  }

  TurnMessages messages;
  // The user half never fails and never carries tools: its status is completed and its error null.
  // Suffixing the turn id gives each turn two distinct message ids.
  messages.user = Json{{"id", turn.id + ":user"},
                       {"turnId", turn.id},
                       {"role", "user"},
                       {"content", std::move(content)},
                       {"attachments", std::move(*attachments)},
                       {"status", "completed"},
                       {"tools", Json::array()},
                       {"createdAt", turn.created_at},
                       {"error", nullptr}};
  messages.assistant = Json{{"id", turn.id + ":assistant"},
                            {"turnId", turn.id},
                            {"role", "assistant"},
                            {"content", turn.assistant_text},
                            {"attachments", Json::array()},
                            {"status", turn.status},
                            {"tools", std::move(*tools)},
                            {"createdAt", turn.created_at},
                            {"error", turn.error}};
  // Only the page gets finishedAt; model history selects that column as NULL and leaves the key
  // out.
  if (!mode.model) messages.assistant["finishedAt"] = turn.finished_at;
  return messages;
}

struct BuiltMessages {
  Json messages = Json::array();  // oldest first
  bool stopped_early = false;
};

// Builds the turns' messages (given newest first) while the running total stays within
// the budget; the first turn is always kept.
Result<BuiltMessages> build_within(SqliteDb& db, Mode mode, std::string_view workspace_id, std::string_view chat_id,
                                   const std::vector<TurnRow>& turns, std::size_t budget, std::size_t total,
                                   bool check_size) {
  // Turns arrive newest first, so the budget drops the oldest ones. Each pair is pushed assistant
  // first, so reversing gives oldest first with user before assistant. For example, turns T3 and
  // T2 collect A3, U3, A2, U2 and come out as U2, A2, U3, A3.
  BuiltMessages built;
  std::vector<Json> collected;
  for (const TurnRow& turn : turns) {
    auto messages = build_messages(db, mode, workspace_id, chat_id, turn);
    if (!messages) return fail(messages.error());
    if (check_size) {
      total += write_json(messages->user).size() + write_json(messages->assistant).size();
      // Stopping needs at least one collected turn, so the newest turn is kept even when it alone
      // exceeds the budget. stopped_early tells the caller that older turns remain.
      if (total > budget && !collected.empty()) {
        built.stopped_early = true;
        break;
      }
    }
    collected.push_back(std::move(messages->assistant));
    collected.push_back(std::move(messages->user));
  }
  std::reverse(collected.begin(), collected.end());
  for (Json& message : collected) built.messages.push_back(std::move(message));
  return built;
}

Status add_page(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, const ChatPage& page,
                Json& chat) {
  // The chat gets its work state and folder before its messages. A bound project gives projectId
  // and its label, or kRemovedProjectLabel when it has no label. An unbound chat gives its own
  // folder label, or null.
  auto todos = load_work_state(db, workspace_id, chat_id);
  if (!todos) return fail(todos.error());
  chat["workState"] = todos_json(*todos);
  auto binding = read_chat_project(db, workspace_id, chat_id);
  if (!binding) return fail(binding.error());
  if (*binding) {
    chat["projectId"] = (*binding)->project_id;
    chat["workFolder"] = (*binding)->label ? Json(*(*binding)->label) : Json(kRemovedProjectLabel);
  } else {
    auto label = read_chat_folder_label(db, workspace_id, chat_id);
    if (!label) return fail(label.error());
    chat["workFolder"] = *label ? Json(**label) : Json(nullptr);
  }

  std::int64_t cursor = kNoCursor;
  if (page.before_turn_id) {
    // The id's format is checked before the id is used in a query. An id that names no turn of
    // this chat is refused with kTurnNotInChat.
    if (auto id = check_local_id(*page.before_turn_id); !id) return fail(id.error());
    auto query = db.prepare("SELECT rowid FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND id=?3");
    if (!query) return fail(query.error());
    if (auto bound = bind_chat(*query, workspace_id, chat_id); !bound) return bound;
    if (auto bound = query->bind_text(3, *page.before_turn_id); !bound) return bound;
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(kTurnNotInChat));
    auto rowid = query->column_int64(0);
    if (!rowid) return fail(rowid.error());
    // One below the given turn's rowid, so the page excludes that turn and starts at the next
    // older one. Rowids need not be contiguous, because the bound is only compared with <=.
    cursor = *rowid - 1;
  }

  // Choose the page from sizes computed inside SQLite, without reading the texts.
  auto sizes = db.prepare(
      "SELECT t.rowid,octet_length(t.user_text)+octet_length(t.attachments)+octet_length(t.assistant_text)"
      "+coalesce(octet_length(t.error),0)"
      "+coalesce((SELECT sum(octet_length(s.text)) FROM local_agent_steering s "
      "WHERE s.workspace_id=t.workspace_id AND s.chat_id=t.chat_id AND s.turn_id=t.id),0)"
      "+coalesce((SELECT sum(octet_length(e.event)) FROM local_agent_tool_events e "
      "WHERE e.workspace_id=t.workspace_id AND e.chat_id=t.chat_id AND e.turn_id=t.id),0) "
      "FROM local_agent_turns t WHERE t.workspace_id=?1 AND t.chat_id=?2 AND t.rowid<=?3 "
      "ORDER BY t.rowid DESC LIMIT ?4");
  if (!sizes) return fail(sizes.error());
  // Asking for one turn more than a page holds tells whether older turns exist without counting
  // them.
  if (auto bound = bind_chat(*sizes, workspace_id, chat_id, {cursor, static_cast<std::int64_t>(kChatPageTurns + 1)});
      !bound) {
    return bound;
  }
  std::size_t n = 0;
  std::size_t total = 0;
  std::int64_t low = kNoCursor;
  bool more = false;
  for (;;) {
    auto row = sizes->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The extra row only marks that more turns exist; it is never counted or loaded.
    if (n == kChatPageTurns) {
      more = true;
      break;
    }
    auto rowid = sizes->column_int64(0);
    if (!rowid) return fail(rowid.error());
    auto size = sizes->column_int64(1);
    if (!size) return fail(size.error());
    total += static_cast<std::size_t>(*size);
    // Sizes are stored bytes, not JSON. The first turn is taken whatever its size, so a chat with
    // turns shows at least one. Later turns stop once the running total passes
    // kChatPageBudgetBytes.
    if (n > 0 && total > kChatPageBudgetBytes) {
      more = true;
      break;
    }
    // low ends as the rowid of the oldest accepted turn; together with cursor it bounds the load
    // below.
    low = *rowid;
    ++n;
  }

  auto load = db.prepare(
      "SELECT id,user_text,attachments,assistant_text,status,error,created_at,finished_at FROM local_agent_turns "
      "WHERE workspace_id=?1 AND chat_id=?2 AND rowid>=?3 AND rowid<=?4 ORDER BY rowid DESC");
  if (!load) return fail(load.error());
  // Loads exactly the turns the size loop accepted, newest first as build_within expects.
  if (auto bound = bind_chat(*load, workspace_id, chat_id, {low, cursor}); !bound) return bound;
  auto turns = read_turns(*load);
  if (!turns) return fail(turns.error());
  // The check is repeated on the real JSON, starting from the chat's own JSON size plus the
  // allowance, so a page may end up shorter than chosen. With a single chosen turn there is
  // nothing to drop, so the check is skipped.
  auto built = build_within(db, Mode{false}, workspace_id, chat_id, *turns, kChatPageBudgetBytes,
                            write_json(chat).size() + kPageJsonAllowance, n > 1);
  if (!built) return fail(built.error());

  const bool older = more || built->stopped_early;
  // The oldest shown turn's id becomes the beforeTurnId of the next older page. It is null when
  // nothing older remains or no message was built.
  chat["olderCursor"] = older && !built->messages.empty() ? built->messages.front()["turnId"] : Json(nullptr);
  chat["messages"] = std::move(built->messages);
  return {};
}

Status add_model_history(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, Json& chat) {
  // The summary's through_id is joined to its turn to get that turn's rowid; turns up to it are
  // covered by the summary. Without a summary, through stays 0, so every turn with a rowid above 0
  // counts as newer.
  auto summary = db.prepare(
      "SELECT s.summary,t.rowid FROM local_agent_context_summary s JOIN local_agent_turns t "
      "ON t.workspace_id=s.workspace_id AND t.chat_id=s.chat_id AND t.id=s.through_id "
      "WHERE s.workspace_id=?1 AND s.chat_id=?2");
  if (!summary) return fail(summary.error());
  if (auto bound = bind_chat(*summary, workspace_id, chat_id); !bound) return bound;
  auto found = summary->step();
  if (!found) return fail(found.error());
  std::int64_t through = 0;
  if (*found) {
    auto text = summary->column_text(0);
    if (!text) return fail(text.error());
    auto rowid = summary->column_int64(1);
    if (!rowid) return fail(rowid.error());
    chat["contextSummary"] = std::move(*text);
    through = *rowid;
  }

  // Texts are cut inside SQLite, so a long chat never brings more than this into memory.
  auto load = db.prepare(
      "SELECT t.id,"
      "CASE WHEN t.rowid<=?3 THEN '' WHEN t.status='running' THEN t.user_text ELSE substr(t.user_text,1,?4) END,"
      "t.attachments,"
      "CASE WHEN t.rowid<=?3 THEN '' ELSE substr(t.assistant_text,1,?4) END,"
      "t.status,t.error,t.created_at,NULL FROM local_agent_turns t "
      "WHERE t.workspace_id=?1 AND t.chat_id=?2 "
      "AND (t.rowid>?3 OR t.rowid IN (SELECT rowid FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 "
      "ORDER BY rowid DESC LIMIT ?5)) "
      "AND (t.status IN ('completed','running') OR EXISTS (SELECT 1 FROM local_agent_tool_events e "
      "WHERE e.workspace_id=t.workspace_id AND e.chat_id=t.chat_id AND e.turn_id=t.id "
      "AND json_extract(e.event,'$.status')='completed' AND json_extract(e.event,'$.name') IN (" +
      std::string(kLastingTools) +
      "))) "
      "ORDER BY t.rowid DESC LIMIT ?6");
  if (!load) return fail(load.error());
  // Binds ?3 to the summary's rowid, ?4 to the character cut, ?5 to how many newest turns are kept
  // even inside the summary, and ?6 to the most turns read. A covered turn among the newest ?5
  // comes back with empty texts, and a running turn's user text is never cut. Only completed or
  // running turns are kept, plus any other turn with a completed lasting tool event.
  if (auto bound = bind_chat(*load, workspace_id, chat_id,
                             {through, static_cast<std::int64_t>(kModelTextChars),
                              static_cast<std::int64_t>(kModelNewestTurns), static_cast<std::int64_t>(kModelHistoryTurns)});
      !bound) {
    return bound;
  }
  auto turns = read_turns(*load);
  if (!turns) return fail(turns.error());
  // Counting starts at 0 and is always on. The newest turn is kept regardless, older ones drop
  // once the budget is passed, and no cursor is given.
  auto built = build_within(db, Mode{true}, workspace_id, chat_id, *turns, kModelHistoryBudgetBytes, 0, true);
  if (!built) return fail(built.error());
  chat["messages"] = std::move(built->messages);
  return {};
}

}  // namespace

Result<Json> load_chat(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                       const ChatLoadMode& mode) {
  // The lock is taken first, then a deferred transaction, so read_chat and the page or history
  // queries that follow read the same state.
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // Read only: dropped without a commit, which rolls it back.
  auto reading = SqliteTransaction::begin_deferred(**db);
  if (!reading) return fail(reading.error());
  // A chat that is not found for the workspace is refused here, before any page or history query
  // runs.
  auto chat = read_chat(**db, workspace_id, chat_id);
  if (!chat) return fail(chat.error());
  // A ChatPage mode builds a display page; any other mode builds the model history.
  Status added = std::holds_alternative<ChatPage>(mode)
                     ? add_page(**db, workspace_id, chat_id, std::get<ChatPage>(mode), *chat)
                     : add_model_history(**db, workspace_id, chat_id, *chat);
  if (!added) return fail(added.error());
  return chat;
}

}  // namespace quarvel
