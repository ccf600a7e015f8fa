#include "local_agent/turn/turn_driver.hpp"

#include <utility>

#include "auth/require_session.hpp"
#include "common/text.hpp"
#include "local_agent/compaction/context_compaction.hpp"
#include "local_agent/run/run_waits.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_texts.hpp"
#include "local_agent/turn/turn_catalogue.hpp"
#include "local_agent_folder/project_context.hpp"

namespace quarvel {
namespace {

Status load_todos(TurnInputs& turn, TurnState& state) {
  auto db = turn.store->connection->lock();
  if (!db) return fail(std::move(db.error()));
  auto todos = load_work_state(**db, turn.request.workspace_id, turn.request.chat_id);
  if (!todos) return fail(std::move(todos.error()));
  state.todos = std::move(*todos);
  return {};
}

// Set-up: everything the harness's "start" needs, in order; nothing is sent before it.
Status prepare_turn(TurnInputs& turn, TurnState& state) {
  const TurnRequest& request = turn.request;
  if (auto loaded = load_todos(turn, state); !loaded) return loaded;
  auto projects = race_run_blocking(turn.signal, [store = turn.store, workspace_id = request.workspace_id,
                                                  chat_id = request.chat_id] {
    return load_project_context(*store->connection, workspace_id, chat_id);
  });
  if (!projects) return fail(std::move(projects.error()));
  state.project_scope = projects->scope;
  // Taken before the context is moved into the catalogue input, so the flag still tells whether
  // the project gave rules and skills.
  const bool project_context_present = projects->context.has_value();

  auto catalogue = build_turn_catalogue(TurnCatalogueInput{turn.store, request.workspace_id, request.chat_id,
                                                           std::move(projects->context), turn.picked_extensions,
                                                           request.selection, state.todos, turn.message_size,
                                                           /*user_turn=*/true, state.project_scope});
  if (!catalogue) return fail(std::move(catalogue.error()));
  state.tools = std::move(catalogue->tools);
  state.extra_system_text = std::move(catalogue->extra_system_text);

  // Compaction leaves room beside the history for the catalogue's fixed size; the model calls it
  // made start the turn's count, which kMaxTurnModelCalls also covers.
  auto compaction_calls = compact_context(catalogue->fixed_context_size,
                                          CompactionRun{turn.store, turn.auth, request.access_id, request.workspace_id,
                                                        request.chat_id, request.request_id, request.settings,
                                                        turn.signal});
  if (!compaction_calls) return fail(std::move(compaction_calls.error()));
  state.model_calls = *compaction_calls;

  // Checked again after compaction; a failure here ends the turn before anything reaches the
  // harness.
  if (auto session = require_session(*turn.auth, request.access_id); !session) return fail(std::move(session.error()));

  if (auto go_on = check_run_cancelled(turn.signal); !go_on) return go_on;
  auto context = race_run_blocking(turn.signal, [store = turn.store,
                                                 ids = ContextRequest{request.workspace_id, request.chat_id,
                                                                      request.request_id},
                                                 extra = state.extra_system_text, project_context_present] {
    return build_model_context(*store, ids, extra, project_context_present);
  });
  if (!context) return fail(std::move(context.error()));
  state.context = std::move(*context);

  // Names are gathered before the catalogue is moved into the start message; an entry without an
  // object "function" holding a string "name" adds none.
  for (const Json& entry : state.tools) {
    if (!entry.is_object()) continue;
    const auto function = entry.find("function");
    if (function == entry.end() || !function->is_object()) continue;
    const auto name = function->find("name");
    if (name != function->end() && name->is_string()) state.tool_names.insert(name->get<std::string>());
  }
  // Neither is needed again: the harness keeps the conversation from here on.
  return race_harness_send(turn.signal, turn.harness,
                           start_message(std::move(state.context.messages), std::move(state.tools)));
}

// A view into the message's own string, valid only while the message lives; a non-object message
// or a missing or non-string type gives an empty view, which the loop treats as unknown.
std::string_view message_type(const Json& message) {
  if (!message.is_object()) return {};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

}  // namespace

Status drive_agent_turn(TurnInputs& turn) {
  TurnState state;
  if (auto prepared = prepare_turn(turn, state); !prepared) return prepared;

  for (;;) {
    auto message = race_harness_recv(turn.signal, turn.harness);
    if (!message) return fail(std::move(message.error()));
    // Checked after every message, so a session lost mid-turn stops the turn before the next
    // request is served.
    if (auto session = require_session(*turn.auth, turn.request.access_id); !session) {
      return fail(std::move(session.error()));
    }
    const std::string_view type = message_type(*message);
    if (type == "model") {
      if (auto served = serve_model_request(turn, state, *message); !served) return served;
    } else if (type == "tool") {
      if (auto served = serve_tool_request(turn, state, *message); !served) return served;
    } else if (type == "done") {
      // "done" needs at least one counted model call and a complete final answer as the latest
      // reply; a "done" sent before any model or compaction call finds model_calls at zero and
      // fails.
      if (state.model_calls == 0 || !is_final_answer(state.reply)) {
        return fail(std::string(sidecar_text::kInvalidRequest));
      }
      // A final answer made only of white space fails with its own text.
      if (trim_white_space(state.reply.text).empty()) return fail(std::string(sidecar_text::kNoVisibleAnswer));
      return {};
    } else if (type == "error") {
      return fail(std::string(sidecar_text::kHarnessFailed));
    } else {
      return fail(std::string(sidecar_text::kInvalidRequest));
    }
  }
}

}  // namespace quarvel
