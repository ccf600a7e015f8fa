#include "local_agent/schedule/schedule_runner.hpp"

#include <cstdio>
#include <optional>
#include <thread>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/text.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/model_reply/model_stream.hpp"
#include "local_agent_store/turns.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// A failed end of the turn is tried again a few times, without any lock held in between.
constexpr std::chrono::milliseconds kFinishPauses[] = {100ms, 400ms, 1600ms};

std::chrono::system_clock::time_point wall_instant(std::int64_t unix_ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
}

// The reply's text, or the text of whatever ended the call.
Result<std::string> ask_model(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                              std::string_view workspace_id, const AccountStore& store, const ScheduledJob& job) {
  auto call_id = record_model_call(*store.connection, workspace_id, job.chat_id, job.turn_id, 0);
  if (!call_id) return fail(call_id.error());
  TurnSettings settings;
  settings.model = AgentModel::mordane;
  settings.thinking_mode = ThinkingMode::low;
  settings.web_search_enabled = false;
  const ModelCall call{std::string(access_id), std::string(workspace_id), store.user_id, std::move(*call_id), settings,
                       false};
  auto stream = send_model_request(scheduled_request_body(job.prompt), call, auth);
  if (!stream) return fail(stream.error());

  ModelReply reply;
  for (;;) {
    auto chunk = read_model_chunk(*stream);
    if (!chunk) {
      // The stream refuses to go on once the session has ended: that ending is the reason.
      if (auto session = require_session(*auth, access_id); !session) return fail(session.error());
      return fail(chunk.error());
    }
    if (!*chunk) break;
    if (auto session = require_session(*auth, access_id); !session) return fail(session.error());
    if (auto folded = parse_model_reply(reply, **chunk); !folded) return fail(folded.error());
  }
  if (!reply.complete || !reply.tool_calls.empty() || !reply.pending.empty() || trim_white_space(reply.text).empty()) {
    return fail(std::string(kScheduledReplyIncomplete));
  }
  return std::move(reply.text);
}

void tell_the_page(std::string_view workspace_id, std::string_view chat_id) {
  auto app = schedule_event_target();
  if (!app) return;
  // A page that cannot hear it reads the chat at its next listing anyway.
  (void)app->emit_to_main(kScheduledEvent, Json{{"chatId", std::string(chat_id)}, {"workspaceId", std::string(workspace_id)}});
}

}  // namespace

void install_schedule_runner() { install_schedule_runner_body(run_schedules); }

Json scheduled_request_body(std::string_view prompt) {
  return Json{{"messages", Json::array({Json{{"content", std::string(kScheduledSystemText)}, {"role", "system"}},
                                        Json{{"content", std::string(prompt)}, {"role", "user"}}})},
              {"model", "quarvel-sabrel"},
              {"stream", true},
              {"stream_options", {{"include_usage", true}}}};
}

Status finish_with_retries(const std::function<Status()>& finish, std::span<const std::chrono::milliseconds> pauses) {
  Status finished = finish();
  for (auto pause : pauses) {
    if (finished || finished.error() == kTurnNotRunning) break;
    std::this_thread::sleep_for(pause);
    finished = finish();
  }
  return finished;
}

void run_scheduled_job(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                       std::string_view workspace_id, const AccountStore& store, const ScheduledJob& job) {
  std::optional<std::string> error;
  if (auto answer = ask_model(auth, access_id, workspace_id, store, job); !answer) {
    error = std::move(answer.error());
  } else if (auto stored = append_assistant_text(*store.connection, workspace_id, job.chat_id, job.turn_id, *answer);
             !stored) {
    error = std::move(stored.error());
  }
  const std::string_view status = !error ? "completed" : is_unknown_outcome(*error) ? "unknown" : "failed";
  auto finished = finish_with_retries(
      [&] { return finish_turn(*store.connection, auth->clock, workspace_id, job.chat_id, job.turn_id, status, error); },
      kFinishPauses);
  // A turn that no longer runs (its chat deleted meanwhile) needs no end; any other failure
  // leaves it running, and its chat busy, until the database is next opened.
  if (!finished && finished.error() != kTurnNotRunning) {
    std::fprintf(stderr, "定时回答未能结束，将在下次登录时标记为中断：%s\n", finished.error().c_str());
  }
  tell_the_page(workspace_id, job.chat_id);
}

void run_schedules(std::shared_ptr<AuthState> auth, std::string access_id, std::string workspace_id,
                   std::shared_ptr<WakeSignal> wake) {
  const Clock& clock = auth->clock;
  for (;;) {
    auto due = check_schedule_runner(*auth, access_id, workspace_id, *wake);
    if (!due) return;
    if (wake->wait_until(clock, wall_instant(*due)) == WakeSignal::WaitEnd::woken) continue;

    // The check may ask the account service: this thread is the runner's own and may block
    // on the network, as it does for the model call.
    auto store = require_workspace_access(*auth, access_id, workspace_id);
    if (!store) {
      end_schedule_runner(access_id, workspace_id, *wake);
      return;
    }
    auto job = take_due_schedule(*(*store)->connection, clock, workspace_id);
    if (!job || !*job) {
      (void)wake->wait_until(clock, clock.monotonic_now() + kScheduleRetryPause);
      continue;
    }
    run_scheduled_job(auth, access_id, workspace_id, **store, **job);
  }
}

}  // namespace quarvel
