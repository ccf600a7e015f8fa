// The harness's "tool" messages: accepted only for a call of the latest model reply that
// the turn's catalogue offers, run by the executor between a "started" and a final tool
// event, and answered with the whole outcome and the steering that came meanwhile.
#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "auth/require_session.hpp"
#include "common/completion.hpp"
#include "common/ids.hpp"
#include "local_agent/run/run_waits.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_texts.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "local_agent/tools/reviews.hpp"
#include "local_agent/tools/tool_summaries.hpp"
#include "local_agent/turn/tool_events.hpp"
#include "local_agent/turn/turn_driver.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kUnconfirmedToolOutcome = "UNKNOWN: 远程操作结果未确认";
// How often the watcher looks at the run's own clock while a tool runs.
constexpr std::chrono::milliseconds kWatchInterval{200};

std::unexpected<std::string> invalid_request() { return fail(std::string(sidecar_text::kInvalidRequest)); }

Status record(TurnInputs& turn, ToolEvent event) {
  const TurnRequest& request = turn.request;
  return record_tool_event(*turn.store->connection, turn.auth->clock, turn.channel,
                           ToolEventTurn{request.workspace_id, request.chat_id, request.request_id},
                           turn.reply_text.utf16_length(), event);
}

// The executor's outcome, and whether the run's cancel or deadline came first (the harness
// has then been ended already).
struct Executed {
  Result<Json> outcome;
  bool run_ended = false;
};

// Runs the call on a thread of its own while this one watches the run. When the watcher
// fires first the harness is ended at once, and the call is still awaited to its end so
// that its outcome can be recorded.
Executed execute_watched(TurnInputs& turn, const ToolExecution& call) {
  auto done = std::make_shared<Completion<Result<Json>>>();
  std::jthread worker;
  try {
    worker = std::jthread([&call, done] {
      try {
        done->set(execute_tool_call(call));
      } catch (...) {
        done->set(fail(std::string(kTaskLostText)));
      }
    });
  } catch (const std::system_error&) {
    return Executed{fail(std::string(kTaskLostText)), false};  // no thread to run it on
  }
  thread_local std::minstd_rand coin(std::random_device{}());
  bool fired = false;
  for (;;) {
    const bool finished = done->ready();
    const bool stopped = !check_run_cancelled(turn.signal);
    // Both ready: neither branch is preferred.
    if (finished && stopped) {
      fired = (coin() & 1U) != 0;
      break;
    }
    if (finished || stopped) {
      fired = stopped;
      break;
    }
    done->wait_any(turn.signal.cancel,
                   std::min(race_deadline(turn.signal), std::chrono::steady_clock::now() + kWatchInterval));
  }
  if (fired) sidecar_wait(turn.harness);
  worker.join();
  return Executed{std::move(done->wait()), fired};
}

}  // namespace

Status serve_tool_request(TurnInputs& turn, TurnState& state, const Json& message) {
  const TurnRequest& request = turn.request;
  if (state.budget_mode || state.model_calls == 0) return fail(std::string(sidecar_text::kToolsNotAllowed));
  const auto name_member = message.find("name");
  const auto arguments_member = message.find("arguments");
  if (name_member == message.end() || !name_member->is_string() || arguments_member == message.end() ||
      !arguments_member->is_object()) {
    return invalid_request();
  }
  const std::string name = name_member->get<std::string>();
  const Json& arguments = *arguments_member;
  auto arguments_text = take_pending_tool_call(state.reply, name, arguments);
  if (!arguments_text) return fail(std::move(arguments_text.error()));
  if (!state.tool_names.contains(name)) return invalid_request();
  state.tool_steps += 1;
  const std::string operation_id = new_uuid_text();

  if (auto started = record(turn, ToolEvent{name, operation_id, "started", tool_started_preview(name, arguments)});
      !started) {
    return started;
  }

  const ToolExecution call{
      name,
      arguments,
      operation_id,
      request.selection,
      turn.signal,
      state.tool_steps,
      state.context.visible_file_ids,
      state.memory,
      [&turn](std::string_view tool, const Json& details) {
        return request_review(turn.registration, turn.signal, turn.channel, tool, details);
      },
      [&turn] {
        if (auto go_on = check_run_cancelled(turn.signal); !go_on) return go_on;
        if (auto session = require_session(*turn.auth, turn.request.access_id); !session) {
          return Status(fail(std::move(session.error())));
        }
        return Status{};
      },
      {},
      turn.store,
      request.workspace_id,
      request.chat_id,
      state.project_scope,
      turn.office_tool_path,
      *arguments_text,
      &state.todos,
      turn.auth,
      request.access_id,
      &state.model_calls,
      request.request_id,
      request.settings,
      turn.harness_path,
      &state.parent_excerpt,
      request.text,
      state.flags.local_tools_used || state.context.has_local_material};
  Executed executed = execute_watched(turn, call);

  if (executed.outcome) {
    note_tool_outcome(name, arguments, *executed.outcome, state.flags, state.context.visible_file_ids, state.memory);
  }
  ToolOutcomeRecord outcome = tool_outcome_record(name, arguments, std::move(executed.outcome));
  if (auto final_event = record(turn, ToolEvent{name, operation_id, outcome.status, std::move(outcome.event_result)});
      !final_event) {
    return final_event;
  }
  if (outcome.status == "unknown") {
    const auto error = outcome.harness_result.find("error");
    if (outcome.harness_result.is_object() && error != outcome.harness_result.end() && error->is_string()) {
      return fail(error->get<std::string>());
    }
    return fail(std::string(kUnconfirmedToolOutcome));
  }

  if (auto go_on = check_run_cancelled(turn.signal); !go_on) return go_on;
  if (auto session = require_session(*turn.auth, request.access_id); !session) return fail(std::move(session.error()));
  auto steering = take_steering(turn.registration, false);
  if (!steering) return fail(std::move(steering.error()));
  return race_harness_send(turn.signal, turn.harness,
                           tool_result_message(std::move(outcome.harness_result), std::move(*steering)));
}

}  // namespace quarvel
