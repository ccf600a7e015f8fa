/*
 * Drives and checks a crash test of a SQLite store. Transaction k writes rows derived only from k
 * and stores k as a counter inside the same transaction, so the counter that survives a crash
 * fixes exactly which rows must exist. run_writer_until_killed spawns a writer on a file and kills
 * it at a point a KillPlan sets. inspect then runs SQLite's integrity, full-text and foreign-key
 * checks on what is left and compares the checked tables with expected_after(counter).
 */
#include "store_crash/crash_workload.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <set>
#include <thread>

#include "common/process/child_process.hpp"

namespace quarvel::crash {
namespace {

// Documents go to the local workspace and every chat row to the cloud one; check_contents filters
// on the same ids, written there as literals.
constexpr std::string_view kLocalWorkspace = "crash-local";
constexpr std::string_view kCloudWorkspace = "crash-cloud";
constexpr std::string_view kCounterKey = "crash-counter";

std::string numbered(std::string_view prefix, std::int64_t n) { return std::string(prefix) + std::to_string(n); }

// Text of a length that varies with the seed, mixing scripts so the trigram index grows in
// every transaction; some texts need overflow pages.
std::string filler(std::int64_t seed, std::size_t at_least) {
  static constexpr std::array<std::string_view, 8> kWords = {"学习 ", "计划 ", "note ", "几何与代数 ",
                                                             "alpha ", "复习笔记 ", "quiz-7 ", "Übung "};
  // The state advances before each use and wraps as unsigned, so equal seeds always give equal
  // text.
  std::uint64_t state = static_cast<std::uint64_t>(seed) * 6364136223846793005ULL + 1442695040888963407ULL;
  std::string text;
  while (text.size() < at_least) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Bits from 33 up pick one of the eight words and bits from 40 up a number from 0 to 999; the
    // text may overshoot at_least by one word and number.
    text += kWords[(state >> 33) % kWords.size()];
    text += std::to_string((state >> 40) % 1000);
  }
  return text;
}

// Ranges over 64 to 3063 for positive k; for k = 1, 2654435761 % 3000 is 2761, giving 2825.
std::size_t body_size(std::int64_t k) { return 64 + static_cast<std::size_t>((k * 2654435761LL) % 3000); }

std::string document_title(std::int64_t j, std::int64_t revised_by) {
  return "文档 " + std::to_string(j) + (revised_by > 0 ? " 第 " + std::to_string(revised_by) + " 版" : "");
}

// The chat that transaction k deletes, or 0.
std::int64_t chat_deleted_by(std::int64_t k) { return k % 3 == 0 ? k - 1 : 0; }

// Stops at the first failing statement; write_transaction wraps it in one transaction, so the rows
// and the counter land together or not at all.
Status run_all(SqliteDb& db, std::int64_t k) {
  auto step = [&](std::string_view sql, std::initializer_list<SqlValue> values) -> Status {
    auto done = db.run(sql, values);
    if (!done) return fail(done.error());
    return {};
  };
  const std::string doc = numbered("doc-", k), chat = numbered("chat-", k), turn = numbered("turn-", k);
  const std::string body = filler(k, body_size(k)), title = document_title(k, 0);
  // For k = 1 the reply is at least 16 * 2825 % 9000 = 200 bytes; the negated seed keeps its text
  // apart from the body's.
  const std::string reply = filler(-k, 16 * body_size(k) % 9000);
  const std::string request = numbered("req-", k), job = numbered("job-", k), counter = std::to_string(k);
  Status done = step("INSERT OR IGNORE INTO workspaces(id,name,kind,created_at) VALUES(?1,'崩溃测试','personal',0)",
                     {kLocalWorkspace});
  if (done) {
    done = step(
        "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) "
        "VALUES(?1,?2,'note',?3,?4,'draft',1,?5)",
        {doc, kLocalWorkspace, title, body, k});
  }
  // Transactions 2j and 2j+1 revise doc-j (j = k / 2): k = 4 and k = 5 both revise doc-2, leaving
  // revision 3 and a title numbered 5.
  if (done && k >= 2) {
    const std::int64_t j = k / 2;
    const std::string older = numbered("doc-", j), revised = document_title(j, k), revised_body = filler(k + 7, 300);
    done = step("UPDATE documents SET title=?1, body=?2, revision=revision+1, updated_at=?3 WHERE id=?4",
                {revised, revised_body, k, older});
  }
  if (done) {
    done = step(
        "INSERT INTO local_agent_chats(id,workspace_id,title,auto_title,chat_kind,context_ref_id,revision,"
        "created_at,updated_at) VALUES(?1,?2,?3,0,'GENERAL',NULL,1,?4,?4)",
        {chat, kCloudWorkspace, title, k});
  }
  if (done) {
    done = step(
        "INSERT INTO local_agent_turns(id,workspace_id,chat_id,user_text,attachments,assistant_text,status,"
        "created_at,finished_at) VALUES(?1,?2,?3,?4,'[]',?5,'completed',?6,?6)",
        {turn, kCloudWorkspace, chat, title, reply, k});
  }
  if (done) {
    done = step("INSERT INTO local_agent_model_calls VALUES(?1,?2,?3,0,?4)", {kCloudWorkspace, chat, turn, request});
  }
  if (done) {
    done = step("INSERT INTO local_agent_tool_events VALUES(?1,?2,?3,?4)",
                {kCloudWorkspace, chat, turn, R"({"status":"completed","tool":"read"})"});
  }
  if (done) {
    done = step("INSERT INTO local_agent_jobs VALUES(?1,?2,?3,'job','completed','prompt',?4,?5)",
                {kCloudWorkspace, chat, job, body.substr(0, 200), k});
  }
  // Every third transaction deletes the chat made just before it, e.g. k = 6 deletes chat-5, and
  // queues that chat for clean-up in the same transaction.
  if (const std::int64_t gone = chat_deleted_by(k); done && gone > 0) {
    const std::string gone_chat = numbered("chat-", gone);
    done = step("DELETE FROM local_agent_chats WHERE workspace_id=?1 AND id=?2", {kCloudWorkspace, gone_chat});
    if (done) done = step("INSERT INTO local_agent_file_cleanup VALUES(?1,?2)", {kCloudWorkspace, gone_chat});
  }
  // Written last, so it is set only once every earlier statement of transaction k has succeeded.
  if (done) done = step("INSERT OR REPLACE INTO preferences(key,value) VALUES(?1,?2)", {kCounterKey, counter});
  return done;
}

// Every row of a query, its columns joined by "|".
Result<std::vector<std::string>> rows_of(SqliteDb& db, std::string_view sql) {
  auto query = db.prepare(sql);
  if (!query) return fail(query.error());
  std::vector<std::string> rows;
  for (;;) {
    auto more = query->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    std::string row;
    // Each column is tried as text, then as a 64-bit integer; NULL prints as "NULL", and a column
    // neither read accepts fails the whole query with the integer read's error.
    for (int column = 0; column < query->column_count(); ++column) {
      if (column > 0) row += "|";
      if (query->column_is_null(column)) {
        row += "NULL";
      } else if (auto text = query->column_text(column)) {
        row += *text;
      } else if (auto number = query->column_int64(column)) {
        row += std::to_string(*number);
      } else {
        return fail(number.error());
      }
    }
    rows.push_back(std::move(row));
  }
}

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += (text.empty() ? "" : "\n") + row;
  return text;
}

// What n committed transactions leave in each checked query, row by row.
struct Expected {
  std::vector<std::string> documents;  // id|revision|title
  std::vector<std::string> chats;      // chat ids
  std::vector<std::string> cleanup;    // queued chat ids
};

Expected expected_after(std::int64_t n) {
  Expected out;
  // For n = 5, doc-2 is revised by transactions 4 and 5 and ends at revision 3, while doc-3 would
  // need 6 or 7 and stays at revision 1.
  for (std::int64_t j = 1; j <= n; ++j) {
    std::int64_t revision = 1, revised_by = 0;
    for (std::int64_t k : {2 * j, 2 * j + 1}) {
      if (k >= 2 && k <= n) {
        ++revision;
        revised_by = k;
      }
    }
    out.documents.push_back(numbered("doc-", j) + "|" + std::to_string(revision) + "|" + document_title(j, revised_by));
  }
  // For n = 6, chat-2 and chat-5 are queued for clean-up and chat-1, chat-3, chat-4 and chat-6
  // remain.
  std::set<std::int64_t> deleted;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (std::int64_t gone = chat_deleted_by(k); gone > 0) deleted.insert(gone);
  }
  for (std::int64_t m = 1; m <= n; ++m) {
    (deleted.contains(m) ? out.cleanup : out.chats).push_back(numbered("chat-", m));
  }
  for (auto* list : {&out.documents, &out.chats, &out.cleanup}) std::sort(list->begin(), list->end());
  return out;
}

// On a mismatch only the two row counts and the smallest found row are recorded, so equal counts
// with different rows still yield a line.
void compare(std::vector<std::string>& differences, std::string_view what, std::vector<std::string> found,
             const std::vector<std::string>& expected) {
  std::sort(found.begin(), found.end());
  if (found == expected) return;
  differences.push_back(std::string(what) + ": " + std::to_string(found.size()) + " rows, expected " +
                        std::to_string(expected.size()) + (found.empty() ? "" : "; first found " + found.front()));
}

Status check_contents(SqliteDb& db, Inspection& out) {
  auto tables = rows_of(db,
                        "SELECT name FROM sqlite_schema WHERE type='table' AND name IN "
                        "('workspaces','documents','local_agent_chats','local_terminal_grants')");
  if (!tables) return fail(tables.error());
  if (tables->empty()) return {};  // killed before the schema's transaction committed
  // Some but not all four tables: only this difference is reported and no rows are compared.
  if (tables->size() != 4) {
    out.differences.push_back("schema partly created: " + joined(*tables));
    return {};
  }
  auto counter = committed_transactions(db);
  if (!counter) return fail(counter.error());
  out.committed = *counter;
  const Expected expected = expected_after(out.committed);

  struct Check {
    std::string_view what;
    std::string_view sql;
    const std::vector<std::string>& rows;
  };
  // Turns, model calls, tool events and jobs are compared with the chat list, so rows left behind
  // for a deleted chat count as differences.
  const Check checks[] = {
      {"documents", "SELECT id,revision,title FROM documents WHERE workspace_id='crash-local'", expected.documents},
      {"chats", "SELECT id FROM local_agent_chats WHERE workspace_id='crash-cloud'", expected.chats},
      {"turns", "SELECT chat_id FROM local_agent_turns WHERE workspace_id='crash-cloud'", expected.chats},
      {"model calls", "SELECT chat_id FROM local_agent_model_calls WHERE workspace_id='crash-cloud'", expected.chats},
      {"tool events", "SELECT chat_id FROM local_agent_tool_events WHERE workspace_id='crash-cloud'", expected.chats},
      {"jobs", "SELECT chat_id FROM local_agent_jobs WHERE workspace_id='crash-cloud'", expected.chats},
      {"clean-up queue", "SELECT chat_id FROM local_agent_file_cleanup WHERE workspace_id='crash-cloud'",
       expected.cleanup},
  };
  for (const Check& check : checks) {
    auto found = rows_of(db, check.sql);
    if (!found) return fail(found.error());
    compare(out.differences, check.what, std::move(*found), check.rows);
  }
  // The newest document is found through the index, by a phrase of its own body.
  if (out.committed > 0) {
    // The phrase is the title transaction N gave doc-N, N being the counter; doc-N is still
    // unrevised, since its first revision comes from transaction 2N.
    auto matched = rows_of(db, "SELECT count(*) FROM documents_fts WHERE documents_fts MATCH '\"文档 " +
                                   std::to_string(out.committed) + "\"'");
    if (!matched) return fail(matched.error());
    if (matched->empty() || matched->front() == "0") out.differences.push_back("newest document not indexed");
  }
  return {};
}

}  // namespace

// No counter row, as before the first commit, counts as 0; std::stoll throws on a non-numeric
// value.
Result<std::int64_t> committed_transactions(SqliteDb& db) {
  auto value = rows_of(db, "SELECT value FROM preferences WHERE key='crash-counter'");
  if (!value) return fail(value.error());
  if (value->empty()) return 0;
  return std::stoll(value->front());
}

Status write_transaction(SqliteDb& db, std::int64_t k) {
  // BEGIN IMMEDIATE takes the write lock before any statement of the transaction runs.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status done = run_all(db, k);
  if (done) done = db.exec("COMMIT");
  // Any failure, a failed COMMIT included, rolls back so the connection leaves the transaction;
  // the first error is returned, not the rollback's.
  if (!done) db.roll_back();
  return done;
}

Result<Inspection> inspect(const std::filesystem::path& file) {
  Inspection out{"ok", "ok", "", 0, {}};
  if (!std::filesystem::exists(file)) return out;  // killed before the file was created
  auto db = SqliteDb::open(file);
  if (!db) return fail(db.error());
  auto integrity = rows_of(*db, "PRAGMA integrity_check");
  if (!integrity) return fail(integrity.error());
  out.integrity = joined(*integrity);
  auto fts = rows_of(*db, "SELECT 1 FROM sqlite_schema WHERE name='documents_fts'");
  if (!fts) return fail(fts.error());
  // Runs the full-text table's integrity-check command only when documents_fts exists; its error
  // text goes to full_text instead of aborting inspect.
  if (!fts->empty()) {
    if (auto checked = db->exec("INSERT INTO documents_fts(documents_fts, rank) VALUES('integrity-check', 1)");
        !checked) {
      out.full_text = checked.error();
    }
  }
  auto keys = rows_of(*db, "PRAGMA foreign_key_check");
  if (!keys) return fail(keys.error());
  out.foreign_keys = joined(*keys);
  if (auto contents = check_contents(*db, out); !contents) return fail(contents.error());
  return out;
}

KillPlan random_plan(std::mt19937& random) {
  KillPlan plan;
  // after_open holds 4 times in 5; then the kill comes after the open report, 0 to 3 commit
  // reports and up to 3 ms, otherwise after the first line and up to 4 ms.
  plan.after_open = std::uniform_int_distribution<int>(0, 4)(random) != 0;
  if (plan.after_open) {
    plan.commits = std::uniform_int_distribution<int>(0, 3)(random);
    plan.delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
  } else {
    plan.delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random));
  }
  return plan;
}

// Fails only when spawning or the final wait fails; a writer that stops reporting or exits by
// itself yields an outcome with failure set.
Result<KillOutcome> run_writer_until_killed(const std::filesystem::path& writer, const std::filesystem::path& file,
                                            const KillPlan& plan) {
  // One deadline covers every read and the final wait together.
  constexpr auto kPatience = std::chrono::seconds(20);
  ChildSpec spec;
  spec.program = writer;
  spec.arguments = {file.string()};
  spec.inherit_environment = true;
  spec.stdin_mode = ChildStdio::discard;
  spec.stderr_mode = ChildStdio::pipe;
  if (plan.no_journal) spec.arguments.push_back("--no-journal");
  auto child = spawn(spec);
  if (!child) return fail(child.error());

  KillOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto ended_early = [&](const StreamError& error) -> Result<KillOutcome> {
    auto err = child->read_to_end(1 << 16, deadline, {}, ChildOutput::standard_error);
    outcome.failure = "writer stopped reporting (" + error.message + "): " + err.value_or("");
    return outcome;
  };
  auto started = child->read_line(256, deadline);
  if (!started) return ended_early(started.error());
  if (plan.after_open) {
    auto opened = child->read_line(256, deadline);
    if (!opened) return ended_early(opened.error());
    for (int i = 0; i < plan.commits; ++i) {
      auto line = child->read_line(256, deadline);
      if (!line) return ended_early(line.error());
      // A commit line holds a number after its first space; the last one read becomes
      // reported_commit.
      outcome.reported_commit = std::stoll(line->substr(line->find(' ') + 1));
    }
  }
  std::this_thread::sleep_for(plan.delay);
  child->kill();
  auto status = child->wait(deadline);
  if (!status) return fail("writer did not end: " + status.error().message);
  // Any ending other than SIGKILL counts as the writer ending by itself, and up to 64 KiB of its
  // standard error is attached.
  outcome.killed = status->signal == SIGKILL;
  if (!outcome.killed) {
    auto err = child->read_to_end(1 << 16, deadline, {}, ChildOutput::standard_error);
    outcome.failure = "writer ended by itself: " + err.value_or("");
  }
  return outcome;
}

}  // namespace quarvel::crash
