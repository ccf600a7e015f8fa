/*
 * Plans and records the compaction of a chat's older completed turns into one stored context
 * summary. plan_compaction, under the connection lock, reads the existing summary and the rowid of
 * its through turn, and sizes the newest completed turns after it. When they exceed the room left
 * in the budget, it picks a new through turn and reads an excerpt of the turns up to it.
 * claim_context_summary then marks the summary row with an attempt id, and store_context_summary
 * writes the new summary only while the row still holds that attempt and the old through id. Each
 * call takes the lock separately, so the row's attempt_id is what keeps competing attempts apart.
 */
#include "local_agent_store/compaction_plan.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>


namespace quarvel {
namespace {

// COALESCE gives rowid 0 when through_id names no turn, so the size and excerpt queries then start
// from the chat's first completed turn.
constexpr std::string_view kReadSummary =
    "SELECT s.summary,s.through_id,s.attempt_id,COALESCE(t.rowid,0)\n"
    "         FROM local_agent_context_summary s LEFT JOIN local_agent_turns t ON\n"
    "         t.workspace_id=s.workspace_id AND t.chat_id=s.chat_id AND t.id=s.through_id\n"
    "         WHERE s.workspace_id=?1 AND s.chat_id=?2";

// Newest first: a turn's texts, attachments and steering messages, in bytes.
constexpr std::string_view kReadTurnSizes =
    "SELECT rowid,octet_length(user_text)+octet_length(assistant_text)+octet_length(attachments)\n"
    "        + coalesce((SELECT sum(octet_length(s.text)) FROM local_agent_steering s WHERE "
    "s.workspace_id=t.workspace_id AND s.chat_id=t.chat_id AND s.turn_id=t.id),0)\n"
    "        FROM local_agent_turns t WHERE workspace_id=?1 AND chat_id=?2 AND status='completed' AND rowid>?3\n"
    "        ORDER BY rowid DESC LIMIT ?4";

constexpr std::string_view kReadThroughTurnId =
    "SELECT id FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND rowid=?3";

// The completed turns of (?3, ?4]: all of them up to 64, else 64 spread evenly, first and
// last included; each text cut inside SQLite to its share of 24,000 characters (head, " … ",
// tail), so only the excerpt leaves the database.
constexpr std::string_view kReadExcerpt =
    "WITH numbered AS (\n"
    "        SELECT rowid AS rid, row_number() OVER (ORDER BY rowid)-1 AS i, count(*) OVER () AS n\n"
    "        FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND status='completed' AND rowid>?3 AND "
    "rowid<=?4\n"
    "        ), picked AS (SELECT rid,n,24000/min(n,64) AS chars FROM numbered\n"
    "        WHERE n<=64 OR i=0 OR i*63/(n-1)>(i-1)*63/(n-1))\n"
    "        , prompts AS (SELECT n,chars,assistant_text,rid,user_text || coalesce((\n"
    "            SELECT group_concat(char(10)||'补充：'||s.text,'' ORDER BY s.rowid) FROM local_agent_steering s\n"
    "            WHERE s.workspace_id=t.workspace_id AND s.chat_id=t.chat_id AND s.turn_id=t.id), '') AS prompt\n"
    "            FROM picked JOIN local_agent_turns t ON t.rowid=picked.rid)\n"
    "        SELECT n,\n"
    "            CASE WHEN length(prompt)<=chars THEN prompt ELSE substr(prompt,1,chars/2)||' … '||"
    "substr(prompt,-(chars/2)) END,\n"
    "            CASE WHEN length(assistant_text)<=chars THEN assistant_text ELSE "
    "substr(assistant_text,1,chars/2)||' … '||substr(assistant_text,-(chars/2)) END\n"
    "        FROM prompts ORDER BY rid";

// The claim: only a row that still starts from the planned through turn and holds no other
// attempt takes this one (a missing row is created claimed).
constexpr std::string_view kClaimSummary =
    "INSERT INTO local_agent_context_summary(workspace_id,chat_id,attempt_id) VALUES(?1,?2,?3)\n"
    "             ON CONFLICT(workspace_id,chat_id) DO UPDATE SET attempt_id=excluded.attempt_id\n"
    "             WHERE through_id=?4 AND attempt_id=''";

// Writes only while the row still holds this attempt (?5) and the through id the plan began from
// (?6). Clearing attempt_id releases the claim, so a stale attempt changes nothing.
constexpr std::string_view kStoreSummary =
    "UPDATE local_agent_context_summary SET through_id=?3,summary=?4,attempt_id='' WHERE workspace_id=?1 AND "
    "chat_id=?2 AND attempt_id=?5 AND through_id=?6";

// Binds the values to ?1, ?2, … in list order; the first failed bind fails the statement.
Result<SqliteStatement> prepare_bound(SqliteDb& db, std::string_view sql, std::initializer_list<SqlValue> values) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(std::move(statement.error()));
  int index = 1;
  for (const SqlValue& value : values) {
    if (auto bound = statement->bind(index++, value); !bound) return fail(std::move(bound.error()));
  }
  return statement;
}

// bytes is clamped at 0 when read, so a negative sum from SQLite cannot wrap to a huge unsigned
// value.
struct SizeRow {
  std::int64_t rowid;
  std::uint64_t bytes;
};

// The newest turn to summarise: walking newest first, the first turn whose size takes the
// running sum past `keep`; the 16th newest when the 15 newest fit. None when every row fits
// (the caller has then found nothing to do).
std::optional<std::int64_t> choose_through_turn(const std::vector<SizeRow>& rows, std::uint64_t keep) {
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    // Checked before adding, so at most kMaxKeptTurns turns stay newer than the one chosen.
    if (at == kMaxKeptTurns) return rows[at].rowid;
    sum += rows[at].bytes;
    // Example with keep 1000 and sizes 400, 500, 300, newest first: the sums are 400, 900 and
    // 1200, so the third row is chosen even though it alone would fit.
    if (sum > keep) return rows[at].rowid;
  }
  return std::nullopt;
}

Status read_excerpt(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, std::int64_t after,
                    std::int64_t through, CompactionPlan& plan) {
  auto excerpt = prepare_bound(db, kReadExcerpt, {workspace_id, chat_id, after, through});
  if (!excerpt) return fail(std::move(excerpt.error()));
  for (;;) {
    auto row = excerpt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto n = excerpt->column_int64(0);
    if (!n) return fail(std::move(n.error()));
    auto prompt = excerpt->column_text(1);
    if (!prompt) return fail(std::move(prompt.error()));
    auto answer = excerpt->column_text(2);
    if (!answer) return fail(std::move(answer.error()));
    // n counts every completed turn in the range and is the same on each row, so turns ends as the
    // full count even when only 64 were picked.
    plan.turns = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
    // Rows arrive oldest first (ORDER BY rid), so history keeps the chat's order.
    plan.history.push_back(Json{{"assistant", std::move(*answer)}, {"user", std::move(*prompt)}});
  }
}

}  // namespace

Result<std::optional<CompactionPlan>> plan_compaction(AccountConnection& connection, std::string_view workspace_id,
                                                      std::string_view chat_id, std::uint64_t fixed_bytes) {
  // The lock is held for every read below, so the summary, the sizes and the excerpt all come from
  // the connection without writes in between.
  auto held = connection.lock();
  if (!held) return fail(std::move(held.error()));
  SqliteDb& db = **held;

  CompactionPlan plan;
  // Stays 0 when there is no summary row, so every completed turn counts.
  std::int64_t old_through = 0;
  {
    auto summary = prepare_bound(db, kReadSummary, {workspace_id, chat_id});
    if (!summary) return fail(std::move(summary.error()));
    auto row = summary->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      auto previous = summary->column_text(0);
      if (!previous) return fail(std::move(previous.error()));
      auto through_id = summary->column_text(1);
      if (!through_id) return fail(std::move(through_id.error()));
      auto attempt_id = summary->column_text(2);
      if (!attempt_id) return fail(std::move(attempt_id.error()));
      auto through_rowid = summary->column_int64(3);
      if (!through_rowid) return fail(std::move(through_rowid.error()));
      plan.previous = std::move(*previous);
      // Carried in the plan so the later claim and store can require that the row still starts
      // from this turn.
      plan.old_through_id = std::move(*through_id);
      plan.stored_attempt_id = std::move(*attempt_id);
      old_through = *through_rowid;
    }
  }

  std::vector<SizeRow> rows;
  {
    // Only the newest kSizeRows completed turns after the old through turn are sized; older ones
    // are never chosen as the new through turn.
    auto sizes = prepare_bound(db, kReadTurnSizes, {workspace_id, chat_id, old_through, kSizeRows});
    if (!sizes) return fail(std::move(sizes.error()));
    for (;;) {
      auto row = sizes->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto rowid = sizes->column_int64(0);
      if (!rowid) return fail(std::move(rowid.error()));
      auto bytes = sizes->column_int64(1);
      if (!bytes) return fail(std::move(bytes.error()));
      rows.push_back({*rowid, static_cast<std::uint64_t>(std::max<std::int64_t>(*bytes, 0))});
    }
  }

  // The room is what the budget leaves after fixed_bytes and the previous summary, or 0 when they
  // already fill it. The comparisons come before the subtraction, so the unsigned value cannot
  // wrap. Example: budget 1000, fixed 300 and summary 200 give 500.
  const std::uint64_t room = fixed_bytes >= kCompactionBudgetBytes ||
                                     plan.previous.size() >= kCompactionBudgetBytes - fixed_bytes
                                 ? 0
                                 : kCompactionBudgetBytes - fixed_bytes - plan.previous.size();
  // Without a previous summary, one more turn may stay before compaction is needed.
  const std::size_t limit = plan.previous.empty() ? kTurnsBesideSummary + 1 : kTurnsBesideSummary;
  std::uint64_t total = 0;
  for (const SizeRow& row : rows) total += row.bytes;
  // Nothing to do when no new turns exist, or when they fit within both the turn limit and the
  // room.
  if (rows.empty() || (rows.size() <= limit && total <= room)) return std::optional<CompactionPlan>();

  // The newest turns may keep two thirds of the room; for example, a room of 900 gives keep 600.
  const auto through = choose_through_turn(rows, room * 2 / 3);
  // Reached when the rows exceed the turn limit yet number at most kMaxKeptTurns and all fit
  // within keep.
  if (!through) return std::optional<CompactionPlan>();
  {
    auto id = prepare_bound(db, kReadThroughTurnId, {workspace_id, chat_id, *through});
    if (!id) return fail(std::move(id.error()));
    auto row = id->step();
    if (!row) return fail(std::move(row.error()));
    // The size rows were read under the same lock: the turn is there.
    if (!*row) return std::optional<CompactionPlan>();
    auto text = id->column_text(0);
    if (!text) return fail(std::move(text.error()));
    plan.new_through_id = std::move(*text);
  }
  // The excerpt covers (old_through, through]: the turns after the old summary's turn, up to and
  // including the chosen one.
  if (auto read = read_excerpt(db, workspace_id, chat_id, old_through, *through, plan); !read) {
    return fail(std::move(read.error()));
  }
  return std::optional<CompactionPlan>(std::move(plan));
}

Result<bool> claim_context_summary(AccountConnection& connection, std::string_view workspace_id,
                                   std::string_view chat_id, std::string_view attempt_id, std::string_view through_id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  // The WHERE on ON CONFLICT makes the update a no-op when another attempt holds the row or its
  // through id moved, and run then reports 0 changed rows.
  auto claimed = (*db)->run(kClaimSummary, {workspace_id, chat_id, attempt_id, through_id});
  if (!claimed) return fail(std::move(claimed.error()));
  // true: this attempt now holds the row, either newly inserted or taken over from a released one.
  return *claimed != 0;
}

Result<bool> store_context_summary(AccountConnection& connection, std::string_view workspace_id,
                                   std::string_view chat_id, std::string_view attempt_id,
                                   std::string_view old_through_id, std::string_view new_through_id,
                                   std::string_view summary) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto stored = (*db)->run(kStoreSummary, {workspace_id, chat_id, new_through_id, summary, attempt_id, old_through_id});
  if (!stored) return fail(std::move(stored.error()));
  // One changed row means the summary was stored; 0 means the claim was lost or the through turn
  // moved, and nothing is written.
  return *stored == 1;
}

}  // namespace quarvel
