#pragma once
// The background runners of scheduled prompts: at most one per signed-in accessId and
// workspace, each on a detached thread of its own (it sleeps until the next due time, which
// may be days away), listed in one process-wide registry. What a runner does is the agent's
// (the model call), handed over once at set-up; this file keeps the registry, the runner's
// two queries and the application handle its events go through.
//
// Lock order: the registry's lock, then the session slot's (inside require_session), then the
// account connection's; the registry's lock is never taken while either of those is held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/wake_signal.hpp"
#include "platform/app_handle.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// The user text of a scheduled turn: this, then the stored prompt.
inline constexpr std::string_view kScheduledTurnPrefix = "定时任务 · ";

// One due schedule turned into a running turn of its chat.
struct ScheduledJob {
  std::string chat_id;
  std::string turn_id;
  std::string prompt;  // as stored
};

// A runner's whole life, run on its own thread; it ends by returning. It removes its registry
// entry itself when it ends (check_schedule_runner, end_schedule_runner); should it leave by
// an exception, the thread removes it.
using ScheduleRunnerBody = std::function<void(std::shared_ptr<AuthState> auth, std::string access_id,
                                              std::string workspace_id, std::shared_ptr<WakeSignal> wake)>;

// Set once at set-up, before the first chat listing; until then no runner starts.
void install_schedule_runner_body(ScheduleRunnerBody body);

// After require_session for the accessId: wakes the key's runner, or starts one when the
// workspace has an active schedule. Holds the registry's lock from its look-up to the start,
// so a schedule added while a runner ends is never lost: either that runner sees it at its
// check, or this finds no entry and starts a new one. Errors: the gate's text, kPoisonedLock,
// the database's text, or the thread's failure to start. Blocking (one query); any thread.
Status ensure_schedule_runner(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                              std::string_view workspace_id);

// A runner's check, under the registry's lock: the session, then the workspace's earliest
// active due time (unix ms). None tells the runner to end; its entry is then already gone
// (unless the registry's lock is poisoned, which ends it and leaves the entry).
std::optional<std::int64_t> check_schedule_runner(const AuthState& auth, std::string_view access_id,
                                                  std::string_view workspace_id, const WakeSignal& runner);

// Removes the runner's own entry (another runner's under the same key stays).
void end_schedule_runner(std::string_view access_id, std::string_view workspace_id, const WakeSignal& runner);

// Whether the key has a live runner. For tests and diagnostics.
bool schedule_runner_exists(std::string_view access_id, std::string_view workspace_id);

// The smallest next_at of the workspace's active schedules, over all its chats.
Result<std::optional<std::int64_t>> next_schedule_due(AccountConnection& connection, std::string_view workspace_id);

// In one BEGIN IMMEDIATE transaction under the connection's lock: the earliest due active
// schedule whose chat runs no turn (ties by id) becomes a new running turn of its chat, and
// the schedule moves on (a repeating one to the first point of its grid after now, so runs
// missed while the application was closed fold into this one; a single one to "completed")
// before anyone asks the model: a due time is used once, whatever happens to the run. None
// when nothing is due; on any failure nothing changes.
Result<std::optional<ScheduledJob>> take_due_schedule(AccountConnection& connection, const Clock& clock,
                                                      std::string_view workspace_id);

// The application that scheduled runs tell of their end ("local-agent-scheduled"); the chat
// listing records it. Held weakly: an application that has gone hears nothing.
void record_schedule_event_target(const std::shared_ptr<AppHandle>& app);
std::shared_ptr<AppHandle> schedule_event_target();

}  // namespace quarvel
