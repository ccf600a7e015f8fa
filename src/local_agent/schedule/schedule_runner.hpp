#pragma once
// What a workspace's runner of scheduled prompts does on its thread: it sleeps until the
// earliest active schedule is due (by the account state's clock, so a suspend or a change of
// the system time moves the wake-up with the wall clock), turns it into a new turn of its
// chat, answers that turn with one model call without tools, history or memory, stores the
// answer and tells the page ("local-agent-scheduled"). It ends by itself when the session or
// the workspace check fails or no active schedule is left. Nothing cancels a run from outside:
// a sign-out takes effect at the runner's next check or the next chunk of the reply.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wake_signal.hpp"
#include "local_agent_store/schedule_runners.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kScheduledReplyIncomplete = "定时回复未完成。";
inline constexpr std::string_view kScheduledEvent = "local-agent-scheduled";
inline constexpr std::string_view kScheduledSystemText =
    "你是Quarvel学习助手。现在执行的是用户确认过的一个定时文字任务，直接给出他可以阅读的内容。这次运行没有文件、终端和外部操作的工具。";

// When nothing could be taken (every due chat busy, or the database failed), the runner
// looks again after this long on the monotonic clock (a change of the system time neither
// ends nor lengthens the pause), or at once when woken.
inline constexpr std::chrono::seconds kScheduleRetryPause{5};

// Hands the runner's body to the registry (local_agent_store/schedule_runners.hpp); called
// once at set-up.
void install_schedule_runner();

// The runner's whole life (the registry starts it on a thread of its own).
void run_schedules(std::shared_ptr<AuthState> auth, std::string access_id, std::string workspace_id,
                   std::shared_ptr<WakeSignal> wake);

// The request body of a scheduled run: the fixed system text and the prompt as stored.
Json scheduled_request_body(std::string_view prompt);

// Runs one taken job to its stored end: the model call (tier "quarvel-mordane", effort "low",
// no web search), the reply stored in one piece, the turn finished "completed", "unknown" or
// "failed", then the page told. Never fails: every failure ends up in the turn.
void run_scheduled_job(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                       std::string_view workspace_id, const AccountStore& store, const ScheduledJob& job);

// Calls `finish` until it succeeds: once, then again after each of `pauses`, unless it fails
// with the text of a turn that no longer runs. The last failure when none succeeded.
Status finish_with_retries(const std::function<Status()>& finish, std::span<const std::chrono::milliseconds> pauses);

}  // namespace quarvel
