/*
 * Keeps one process-wide registry that maps an (accessId, workspace id) key to the WakeSignal of
 * the runner thread serving it, along with the installed runner body and a weakly held application
 * handle, each under its own lock. ensure_schedule_runner either wakes the key's existing runner
 * or, when the workspace has an active schedule and a body is installed, records a new WakeSignal
 * and starts the body on a detached thread. check_schedule_runner and end_schedule_runner erase an
 * entry only when it holds the caller's own WakeSignal. next_schedule_due and take_due_schedule
 * are the database side: the earliest active due time, and the claiming of one due schedule as a
 * running turn in a single transaction.
 */
#include "local_agent_store/schedule_runners.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "auth/require_session.hpp"
#include "common/detached_thread.hpp"
#include "common/guarded.hpp"
#include "common/ids.hpp"

namespace quarvel {
namespace {

// Room for a model call's reply parsing and the database's work.
constexpr std::size_t kRunnerStackBytes = 2 * 1024 * 1024;

using RunnerKey = std::pair<std::string, std::string>;  // accessId, workspace id

// runners sits behind Guarded's own lock, which ensure_schedule_runner holds from look-up to
// thread start; body and event_target have separate mutexes, so reading them does not need that
// lock.
struct Registry {
  Guarded<std::map<RunnerKey, std::shared_ptr<WakeSignal>>> runners;
  std::mutex body_mutex;
  ScheduleRunnerBody body;  // guarded by body_mutex
  std::mutex target_mutex;
  std::weak_ptr<AppHandle> event_target;  // guarded by target_mutex
};

// Never destroyed: detached runners may use it while the process exits.
Registry& registry() {
  // A function-local static is initialised once even when several threads reach it first together.
  static Registry* const instance = new Registry();
  return *instance;
}

RunnerKey key_of(std::string_view access_id, std::string_view workspace_id) {
  return {std::string(access_id), std::string(workspace_id)};
}

void erase_if_mine(std::map<RunnerKey, std::shared_ptr<WakeSignal>>& runners, const RunnerKey& key,
                   const WakeSignal& runner) {
  auto found = runners.find(key);
  // The address comparison means a runner whose entry was already erased and re-created for a
  // newer runner leaves the newer entry alone.
  if (found != runners.end() && found->second.get() == &runner) runners.erase(found);
}

ScheduleRunnerBody installed_body() {
  std::lock_guard lock(registry().body_mutex);
  // Returns a copy of the std::function, so the caller runs it after body_mutex is released; an
  // empty function means no body is installed yet.
  return registry().body;
}

}  // namespace

void install_schedule_runner_body(ScheduleRunnerBody body) {
  std::lock_guard lock(registry().body_mutex);
  registry().body = std::move(body);
}

Status ensure_schedule_runner(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                              std::string_view workspace_id) {
  // A signed-out accessId fails here, before any runner is woken or started.
  auto store = require_session(*auth, access_id);
  if (!store) return fail(store.error());
  auto runners = registry().runners.lock();
  if (!runners) return fail(runners.error());
  const RunnerKey key = key_of(access_id, workspace_id);
  // An existing runner is only woken so that it re-reads the due times; this path never adds a
  // second entry for the key.
  if (auto found = (*runners)->find(key); found != (*runners)->end()) {
    found->second->wake();
    return {};
  }
  auto due = next_schedule_due(*(*store)->connection, workspace_id);
  if (!due) return fail(due.error());
  // No active schedule (min over no rows is NULL) means no runner is needed, which is success
  // rather than an error.
  if (!*due) return {};
  ScheduleRunnerBody body = installed_body();
  // Until install_schedule_runner_body has run, nothing starts and the call still succeeds.
  if (!body) return {};

  // The entry is added while the lock is still held and before the thread exists, so a concurrent
  // call for the same key finds it and only wakes it.
  auto wake = std::make_shared<WakeSignal>();
  (*runners)->emplace(key, wake);
  auto started = spawn_detached_thread(
      [body = std::move(body), auth, key, wake] {
        // Whatever way the body leaves, its entry goes with it.
        struct EntryGuard {
          // References into the lambda's captured key and wake stay valid because the guard is a
          // local of the lambda's body and ends before the lambda object does.
          const RunnerKey& key;
          const WakeSignal& runner;
          // Runs on normal return and during unwinding alike, and removes the entry only if it
          // still holds this runner's signal.
          ~EntryGuard() { end_schedule_runner(key.first, key.second, runner); }
        } guard{key, *wake};
        body(auth, key.first, key.second, wake);
      },
      kRunnerStackBytes);
  // Removing the entry on a failed start lets a later call try again instead of waking a runner
  // that was never started.
  if (!started) {
    (*runners)->erase(key);
    return fail(started.error());
  }
  return {};
}

std::optional<std::int64_t> check_schedule_runner(const AuthState& auth, std::string_view access_id,
                                                  std::string_view workspace_id, const WakeSignal& runner) {
  auto runners = registry().runners.lock();
  if (!runners) return std::nullopt;
  const RunnerKey key = key_of(access_id, workspace_id);
  // The session and due time are checked under the registry lock, so an ensure call for the same
  // key waits until this check has either kept or erased the entry.
  auto store = require_session(auth, access_id);
  std::optional<std::int64_t> due;
  if (store) {
    // A failed query is treated as no due time: due stays empty and the runner ends with its entry
    // erased.
    if (auto next = next_schedule_due(*(*store)->connection, workspace_id); next) due = *next;
  }
  // Because the erase happens under the same lock as the query, a schedule added after this point
  // meets an empty slot in ensure_schedule_runner, which starts a new runner.
  if (!due) erase_if_mine(**runners, key, runner);
  return due;
}

void end_schedule_runner(std::string_view access_id, std::string_view workspace_id, const WakeSignal& runner) {
  auto runners = registry().runners.lock();
  if (!runners) return;
  erase_if_mine(**runners, key_of(access_id, workspace_id), runner);
}

bool schedule_runner_exists(std::string_view access_id, std::string_view workspace_id) {
  auto runners = registry().runners.lock();
  return runners && (*runners)->contains(key_of(access_id, workspace_id));
}

Result<std::optional<std::int64_t>> next_schedule_due(AccountConnection& connection, std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // min over no matching rows still returns one row holding NULL, which the column_is_null test
  // below turns into none; paused and completed schedules are not counted.
  auto query = (*db)->prepare("SELECT min(next_at) FROM local_agent_schedules WHERE workspace_id=?1 AND state='active'");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row || query->column_is_null(0)) return std::optional<std::int64_t>();
  auto due = query->column_int64(0);
  if (!due) return fail(due.error());
  return std::optional<std::int64_t>(*due);
}

Result<std::optional<ScheduledJob>> take_due_schedule(AccountConnection& connection, const Clock& clock,
                                                      std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // BEGIN IMMEDIATE takes the write lock at once, so two callers cannot both pick the same due row
  // before either updates it; returning before commit leaves nothing written.
  auto transaction = SqliteTransaction::begin_immediate(**db);
  if (!transaction) return fail(transaction.error());
  const auto now = static_cast<std::int64_t>(now_unix_ms(clock));

  struct DueRow {
    std::string id;
    std::string chat_id;
    std::string prompt;
    std::int64_t next_at;
    std::int64_t interval_ms;
  };
  auto due = [&]() -> Result<std::optional<DueRow>> {
    // A schedule whose chat already has a running turn is never picked here; the earliest
    // remaining one wins, with ties broken by id.
    auto query = (*db)->prepare(
        "SELECT id,chat_id,prompt,next_at,interval_ms FROM local_agent_schedules s WHERE workspace_id=?1 AND "
        "state='active' AND next_at<=?2 AND NOT EXISTS(SELECT 1 FROM local_agent_turns t WHERE "
        "t.workspace_id=s.workspace_id AND t.chat_id=s.chat_id AND t.status='running') ORDER BY next_at,id LIMIT 1");
    if (!query) return fail(query.error());
    if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
    if (auto bound = query->bind_int64(2, now); !bound) return fail(bound.error());
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<DueRow>();
    auto id = query->column_text(0);
    if (!id) return fail(id.error());
    auto chat_id = query->column_text(1);
    if (!chat_id) return fail(chat_id.error());
    auto prompt = query->column_text(2);
    if (!prompt) return fail(prompt.error());
    auto next_at = query->column_int64(3);
    if (!next_at) return fail(next_at.error());
    auto interval = query->column_int64(4);
    if (!interval) return fail(interval.error());
    return std::optional<DueRow>(DueRow{std::move(*id), std::move(*chat_id), std::move(*prompt), *next_at, *interval});
  }();
  if (!due) return fail(due.error());
  if (!*due) return std::optional<ScheduledJob>();  // the transaction rolls back
  DueRow& row = **due;

  // For a repeating schedule with next_at 1000, interval_ms 600 and now 2500, moved is 1000 + 600
  // × (1500/600 + 1) = 1000 + 600 × 3 = 2800, the first grid point after now; when now equals
  // next_at it is next_at + 600.
  ScheduledJob job{std::move(row.chat_id), new_uuid_text(), std::move(row.prompt)};
  // A repeating schedule moves to the first point of its grid after now.
  const std::int64_t moved =
      row.interval_ms > 0 ? row.next_at + row.interval_ms * ((now - row.next_at) / row.interval_ms + 1) : row.next_at;
  // Only the stored turn text carries the prefix; job.prompt stays as stored.
  const std::string user_text = std::string(kScheduledTurnPrefix) + job.prompt;
  // The new turn is stored as running, which keeps the query above from picking another schedule
  // of this chat until that status changes.
  auto inserted = (*db)->run(
      "INSERT INTO local_agent_turns(id,workspace_id,chat_id,user_text,attachments,status,created_at) "
      "VALUES(?1,?2,?3,?4,'[]','running',?5)",
      {std::string_view(job.turn_id), workspace_id, std::string_view(job.chat_id), std::string_view(user_text), now});
  if (!inserted) return fail(inserted.error());
  // The chat's updated_at and revision advance in the same transaction as the new turn.
  auto chat = (*db)->run("UPDATE local_agent_chats SET updated_at=?3,revision=revision+1 WHERE workspace_id=?1 AND id=?2",
                         {workspace_id, std::string_view(job.chat_id), now});
  if (!chat) return fail(chat.error());
  // An interval of 0 or less marks a single schedule completed with next_at unchanged, so
  // next_schedule_due no longer counts it.
  auto schedule = (*db)->run(
      "UPDATE local_agent_schedules SET next_at=?4,state=?5,revision=revision+1 WHERE workspace_id=?1 AND "
      "chat_id=?2 AND id=?3",
      {workspace_id, std::string_view(job.chat_id), std::string_view(row.id), moved,
       std::string_view(row.interval_ms > 0 ? "active" : "completed")});
  if (!schedule) return fail(schedule.error());
  // The turn, chat and schedule changes become visible together only at this commit.
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return std::optional<ScheduledJob>(std::move(job));
}

void record_schedule_event_target(const std::shared_ptr<AppHandle>& app) {
  std::lock_guard lock(registry().target_mutex);
  // Only a weak_ptr is kept, so the registry keeps no application alive.
  registry().event_target = app;
}

std::shared_ptr<AppHandle> schedule_event_target() {
  std::lock_guard lock(registry().target_mutex);
  // lock() gives null once the application has gone.
  return registry().event_target.lock();
}

}  // namespace quarvel
