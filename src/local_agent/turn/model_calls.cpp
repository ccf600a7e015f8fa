// The harness's "model" messages: one gateway call each, within the turn's two budgets.
#include <utility>

#include "auth/require_session.hpp"
#include "local_agent/context/parent_excerpt.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/run/run_waits.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_texts.hpp"
#include "local_agent/turn/turn_driver.hpp"
#include "local_agent_store/jobs.hpp"
#include "local_agent_store/turns.hpp"
#include "local_agent_store/work_state.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kJobsLead = "已有子任务：";
constexpr std::string_view kJobsTail = "。需要独立核对材料时可委派，使用 job_output 取得实际结果再汇总。\n";
constexpr std::string_view kFinalAnswerInstruction =
    "\n本轮执行已到步数上限。现在根据已完成的工具结果给用户最终回复，说明已交付的文件，以及仍未完成的步骤。";
constexpr std::string_view kUnknownPrefix = "UNKNOWN: ";

std::unexpected<std::string> invalid_request() { return fail(std::string(sidecar_text::kInvalidRequest)); }

// The first message's content, found as the pointer "/messages/0/content" finds it.
Json* first_content(Json& body) {
  static const Json::json_pointer kFirstContent("/messages/0/content");
  try {
    if (!body.contains(kFirstContent)) return nullptr;
    return &body.at(kFirstContent);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

bool starts_with_unknown(std::string_view text) { return text.starts_with("UNKNOWN:"); }

// A stream that failed: the cancel text and texts already marked unconfirmed pass as they
// are; anything else leaves the call's outcome unknown.
std::string stream_failure_text(std::string text) {
  if (text == run_text::kStopped || starts_with_unknown(text)) return text;
  return std::string(kUnknownPrefix) + text;
}

}  // namespace

bool is_final_answer(const ModelReply& reply) { return reply.complete && reply.tool_calls.empty(); }

Status serve_model_request(TurnInputs& turn, TurnState& state, Json& message) {
  const TurnRequest& request = turn.request;
  // After tool calls the harness must run them all; after a final answer it must say "done".
  if (state.model_calls != 0 && (!state.reply.tool_calls.empty() || is_final_answer(state.reply))) {
    return invalid_request();
  }
  if (state.budget_mode) return fail(std::string(sidecar_text::kModelCallsSpent));

  // The call takes its index before the body is looked at: a malformed request uses it up.
  auto call_id = record_model_call(*turn.store->connection, request.workspace_id, request.chat_id,
                                   request.request_id, state.model_calls);
  if (!call_id) return fail(std::move(call_id.error()));
  state.model_call_id = std::move(*call_id);
  state.model_calls += 1;
  state.reply = ModelReply{};

  auto body_member = message.find("body");
  if (!message.is_object() || body_member == message.end()) return invalid_request();
  Json body = std::move(*body_member);
  if (first_content(body) == nullptr) return invalid_request();

  auto listed = list_jobs(*turn.store->connection, request.workspace_id, request.chat_id);
  if (!listed) return fail(std::move(listed.error()));
  const auto jobs_member = listed->is_object() ? listed->find("jobs") : listed->end();
  const Json jobs = jobs_member != listed->end() ? *jobs_member : Json(nullptr);
  const std::string todo_note = todo_prompt_text(state.todos);

  Json* content = first_content(body);
  if (!content->is_string()) return invalid_request();
  std::string refreshed = todo_note;
  refreshed += kJobsLead;
  refreshed += jobs.dump();
  refreshed += kJobsTail;
  refreshed += content->get_ref<const std::string&>();
  *content = std::move(refreshed);

  state.budget_mode = state.model_calls == kMaxTurnModelCalls || state.tool_steps >= kBudgetToolSteps;
  if (state.budget_mode) {
    if (!body.is_object()) return invalid_request();
    body.erase("tools");
    Json* last_content = first_content(body);
    if (last_content == nullptr || !last_content->is_string()) return invalid_request();
    last_content->get_ref<std::string&>() += kFinalAnswerInstruction;
  }

  state.parent_excerpt = Json::array();
  if (const auto messages = body.find("messages"); body.is_object() && messages != body.end() && messages->is_array()) {
    std::vector<Json> newest_first = parent_text_excerpt(*messages, kParentExcerptMessages);
    for (auto text = newest_first.rbegin(); text != newest_first.rend(); ++text) {
      state.parent_excerpt.push_back(std::move(*text));
    }
  }

  const ModelCall call{request.access_id, request.workspace_id, turn.store->user_id, state.model_call_id,
                       request.settings, state.budget_mode};
  auto stream = race_model_request(turn.signal, std::move(body), call, turn.auth);
  if (!stream) return fail(std::move(stream.error()));

  if (auto streamed = stream_model_reply(turn, state, *stream); !streamed) {
    return fail(stream_failure_text(std::move(streamed.error())));
  }
  if (auto flushed = turn.reply_text.flush(); !flushed) return flushed;

  const bool final_answer = is_final_answer(state.reply);
  auto steering = take_steering(turn.registration, final_answer);
  if (!steering) return fail(std::move(steering.error()));
  // Steering that came with a final answer asks for another call: "done" must wait for it.
  if (final_answer && !steering->empty()) state.reply = ModelReply{};
  return race_harness_send(turn.signal, turn.harness, model_end_message(std::move(*steering)));
}

}  // namespace quarvel
