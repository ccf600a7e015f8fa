#pragma once
// The middle of one agent turn: from the moment its row exists and its harness runs until
// the harness says "done" (or something ends the turn). The driver prepares the turn
// (todo list, tool catalogue, extra system text, older history folded away, the model
// context), sends the harness "start", then serves the harness one message at a time: it
// makes every model call and runs every tool itself, and only when the latest model reply
// asked for exactly that.
//
// Thread: the turn's own task, which it blocks; tools run on a thread of their own while
// the driver watches the run's signal. The turn runner owns everything lent here and deals
// with the harness, the pending text and the turn's status once the driver has returned.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/context/model_context.hpp"
#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/model_reply/model_stream.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/sidecar/harness_process.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "local_agent/tools/tool_summaries.hpp"
#include "local_agent/turn/streamed_text.hpp"
#include "local_agent/turn/turn_request.hpp"
#include "local_agent_store/work_state.hpp"
#include "platform/channel.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// The turn's last model call goes out without tools once the turn has made this many
// calls (compaction's included) ...
inline constexpr std::uint32_t kMaxTurnModelCalls = 48;
// ... or once this many tool requests were accepted.
inline constexpr std::uint32_t kBudgetToolSteps = 96;

// What the turn runner lends the driver for its whole life.
struct TurnInputs {
  const TurnRequest& request;  // the send, with the text as stored
  RunSignal signal;
  const RunRegistration& registration;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<AccountStore> store;
  const Channel& channel;
  HarnessProcess& harness;
  std::filesystem::path harness_path;      // for tools that start programs of their own
  std::filesystem::path office_tool_path;
  Json picked_extensions;  // {"servers", "skills"} for this message
  std::uint64_t message_size = 0;  // text bytes + the attachment records' compact JSON bytes
  StreamedText& reply_text;
};

// What the driver keeps for the turn.
struct TurnState {
  std::vector<Todo> todos;
  Json tools = Json::array();
  std::set<std::string, std::less<>> tool_names;
  std::string extra_system_text;
  ModelContext context;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_steps = 0;
  std::uint32_t web_events = 0;  // web steps the gateway reported, over the whole turn
  TurnToolFlags flags;
  bool budget_mode = false;
  ModelReply reply;  // the latest model reply
  std::string model_call_id;
  Json parent_excerpt = Json::array();  // oldest first
  ToolReviewMemory memory;
  std::shared_ptr<ProjectScope> project_scope;  // null: the chat may use no project
};

// A complete reply with text and without tool calls: the harness may say "done" after it.
bool is_final_answer(const ModelReply& reply);

// Runs the turn's middle; nothing on success ("done" accepted), else the turn's error text.
Status drive_agent_turn(TurnInputs& turn);

// One "model" message of the harness: the call, its stream and "model_end".
Status serve_model_request(TurnInputs& turn, TurnState& state, Json& message);

// The stream pass of one model call, until the stream ends; cancel and the deadline are
// looked at before every event. Any error ends the call (the caller marks its outcome).
Status stream_model_reply(TurnInputs& turn, TurnState& state, ModelStream& stream);

// One "tool" message of the harness: the two tool events, the call and "tool_result".
Status serve_tool_request(TurnInputs& turn, TurnState& state, const Json& message);

}  // namespace quarvel
