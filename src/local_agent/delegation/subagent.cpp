/*
 * Runs one read-only sub-agent in its own harness process and serves its requests until it
 * answers. Each harness message first passes the session and chat checks. A "model" request is
 * forwarded with the job's next reserved request id, and its stream is folded into a reply and
 * echoed to the harness. A "tool" request must match a pending call of that reply and is served by
 * serve_tool on the blocking pool. "done" is accepted only after a complete reply with no pending
 * calls. The stop token bounds every wait, and any other message ends the loop as unfinished.
 */
#include "local_agent/delegation/subagent.hpp"

#include <chrono>
#include <utility>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "common/json_members.hpp"
#include "common/race.hpp"
#include "common/text.hpp"
#include "local_agent/delegation/delegation_texts.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/sidecar/harness_process.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_texts.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "local_agent_files/attachment_tools.hpp"

namespace quarvel {
namespace {

// No wait here has a deadline of its own; only the stop token ends it.
constexpr auto kNoEnd = std::chrono::steady_clock::time_point::max();

std::unexpected<std::string> ended(std::string_view text) { return fail(std::string(text)); }

Json text_message(std::string_view role, std::string_view content) {
  return Json{{"content", std::string(content)}, {"role", std::string(role)}};
}

std::string_view message_type(const Json& message) {
  const std::string* type = text_member(message, "type");
  return type == nullptr ? std::string_view() : std::string_view(*type);
}

// A stop from the job's race reads as the stop text; whoever raced the loop has decided.
std::string sidecar_error_text(SidecarError error) {
  // Only harness failures keep their own text; every other kind reads as the stop text.
  if (error.kind != SidecarFailure::harness) return std::string(delegation_text::kStopped);
  return std::move(error.text);
}

// Before every message: the session, then the chat.
Status still_allowed(const DelegationContext& context) {
  // The session is checked before the chat. A chat that no longer exists ends the loop with
  // kChatDeleted.
  if (auto session = require_session(*context.auth, context.access_id); !session) return fail(std::move(session.error()));
  auto exists = chat_exists(*context.store->connection, context.workspace_id, context.chat_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return ended(delegation_text::kChatDeleted);
  return {};
}

// A tool body on the blocking pool, awaited unless the job's race stops the loop. A stopped
// body runs on after its job and the job's context have gone, so it owns all it reads.
template <class F>
Result<Json> on_pool(std::stop_token stop, F body) {
  // Any race outcome but done reads as stopped. The bodies capture their inputs by value,
  // including the shared_ptrs, so they do not depend on the context after it goes.
  auto raced = race_blocking(std::move(stop), kNoEnd, ClosedCancel::drops_out, std::move(body));
  if (raced.outcome != RaceOutcome::done) return ended(delegation_text::kStopped);
  return std::move(*raced.value);
}

// A tool request's result for the harness: the value, or {"error"} for the tool's error or a
// refusal. Only the missing project ends the loop.
Result<Json> serve_tool(const DelegationContext& context, std::string_view name, const Json& arguments,
                        std::stop_token stop) {
  // Without a read_kind every tool is refused.
  const SubagentRead kind =
      context.tools.read_kind != nullptr ? context.tools.read_kind(name) : SubagentRead::refused;
  // The refusal is the default and goes back to the harness as a tool error. That covers a folder
  // tool without a folder function, an attachment without "fileId" and an id outside
  // readable_file_ids.
  Result<Json> outcome = ended(delegation_text::kReadOnly);
  if (kind == SubagentRead::folder) {
    // Unlike a refusal, a chat without a project ends the whole loop.
    if (!context.project_scope) return ended(delegation_text::kNoProject);
    if (context.tools.folder != nullptr) {
      outcome = on_pool(stop, [folder = context.tools.folder, auth = context.auth, access_id = context.access_id,
                               workspace_id = context.workspace_id, name = std::string(name), arguments,
                               scope = context.project_scope]() -> Result<Json> {
        return folder(*auth, access_id, workspace_id, name, arguments, *scope);
      });
    }
  } else if (kind == SubagentRead::attachment) {
    const std::string* file_id = text_member(arguments, "fileId");
    if (file_id != nullptr && context.readable_file_ids.contains(*file_id)) {
      outcome = on_pool(stop, [auth = context.auth, access_id = context.access_id, workspace_id = context.workspace_id,
                               chat_id = context.chat_id, arguments]() -> Result<Json> {
        auto store = require_workspace_access(*auth, access_id, workspace_id);
        if (!store) return fail(std::move(store.error()));
        return run_attachment_tool(**store, workspace_id, chat_id, AttachmentTool::kReadAttachment, arguments);
      });
    }
  }
  // While stop is requested the error passes up and ends the loop. Otherwise it becomes a tool
  // error result and the sub-agent goes on.
  if (!outcome) {
    if (stop.stop_requested()) return outcome;
    return tool_error_result(outcome.error());
  }
  return std::move(*outcome);
}

}  // namespace

Json subagent_messages(const DelegationContext& context, DelegationTool tool, const std::optional<JobRow>& earlier,
                       std::string_view task) {
  std::string system(delegation_text::kSubagentPrompt);
  if (!context.readable_file_ids.empty()) {
    system += delegation_text::kReadableFilesLead;
    // The set is sorted, so the listed ids come out in order.
    system += write_json(Json(context.readable_file_ids));
  }
  if (tool == DelegationTool::subagent_fork) {
    system += delegation_text::kParentExcerptLead;
    // A non-array excerpt is sent as an empty array.
    system += write_json(context.parent_excerpt.is_array() ? context.parent_excerpt : Json::array());
  }
  Json messages = Json::array({text_message("system", system)});
  // A follow-up replays the earlier exchange as a user/assistant pair before the new task.
  if (earlier) {
    messages.push_back(text_message("user", earlier->prompt));
    messages.push_back(text_message("assistant", earlier->result));
  }
  messages.push_back(text_message("user", task));
  return messages;
}

Result<std::string> run_subagent(const SubagentJob& job, std::stop_token stop) {
  const DelegationContext& context = job.context;
  std::optional<SubagentFolders> folders;
  // The folder counts are read once, under the scope's lock, before the harness starts.
  if (context.project_scope) {
    auto scope = context.project_scope->lock();
    if (!scope) return fail(std::move(scope.error()));
    folders = SubagentFolders{(*scope)->projects.size(), (*scope)->all_projects};
  }
  Json tools = context.tools.definitions != nullptr ? context.tools.definitions(folders) : Json::array();

  // Dropped on every way out: the harness ends and its run folder goes.
  auto harness = spawn_harness(context.harness);
  if (!harness) return fail(std::move(harness.error()));
  const RunBounds bounds{stop, kNoDeadline};
  if (auto sent = sidecar_send(*harness, start_message(job.messages, std::move(tools)), bounds); !sent) {
    return fail(sidecar_error_text(std::move(sent.error())));
  }

  std::size_t calls = 0;
  ModelReply reply;
  for (;;) {
    auto message = sidecar_recv(*harness, bounds);
    if (!message) return fail(sidecar_error_text(std::move(message.error())));
    if (auto allowed = still_allowed(context); !allowed) return fail(std::move(allowed.error()));
    const std::string_view type = message_type(*message);

    // A model request is served only while calls remain and the last reply is neither complete nor
    // waiting on tools. With kJobModelCalls 3, the third request (calls 2) loses its "tools", so
    // the model must answer.
    if (type == "model" && calls < kJobModelCalls && reply.tool_calls.empty() && !reply.complete) {
      Json body = member_or_null(*message, "body");
      if (calls + 1 == kJobModelCalls) {
        if (!body.is_object()) return ended(sidecar_text::kInvalidRequest);
        body.erase("tools");  // the last call asks for the answer
      }
      // The request id is picked by the call's index, so the reserved ids are used in order.
      const ModelCall call{context.access_id, context.workspace_id, context.store->user_id, job.request_ids[calls],
                           context.settings, false};
      auto stream = send_model_request(std::move(body), call, context.auth, stop, kNoEnd);
      if (!stream) return fail(std::move(stream.error()));
      ++calls;
      // Each call starts a new reply, so pending tool calls and completion refer only to the
      // latest call.
      reply = ModelReply{};
      for (;;) {
        auto event = read_model_stream(*stream, stop, kNoEnd);
        if (!event) return fail(std::move(event.error()));
        // An empty event means the stream has ended.
        if (!*event) break;
        if (auto session = require_session(*context.auth, context.access_id); !session) {
          return fail(std::move(session.error()));
        }
        // Each event is folded into the reply before it is forwarded, so a bad event never reaches
        // the harness.
        if (auto folded = parse_model_reply(reply, **event); !folded) return fail(std::move(folded.error()));
        if (auto sent = sidecar_send(*harness, sse_message(std::move(**event)), bounds); !sent) {
          return fail(sidecar_error_text(std::move(sent.error())));
        }
      }
      if (auto sent = sidecar_send(*harness, model_end_message(std::nullopt), bounds); !sent) {
        return fail(sidecar_error_text(std::move(sent.error())));
      }
    } else if (type == "tool" && calls < kJobModelCalls) {
      const std::string* name = text_member(*message, "name");
      if (name == nullptr) return ended(sidecar_text::kInvalidRequest);
      const Json& arguments = member_or_null(*message, "arguments");
      // The tool must match a pending call of the last reply, which is taken off the reply's list.
      if (auto taken = take_pending_tool_call(reply, *name, arguments); !taken) return fail(std::move(taken.error()));
      auto result = serve_tool(context, *name, arguments, stop);
      if (!result) return fail(std::move(result.error()));
      if (auto sent = sidecar_send(*harness, tool_result_message(std::move(*result), std::nullopt), bounds); !sent) {
        return fail(sidecar_error_text(std::move(sent.error())));
      }
    } else if (type == "done" && reply.complete && reply.tool_calls.empty()) {
      // The answer is cut to kMaxSubagentAnswerChars characters.
      return std::string(prefix_chars(reply.text, kMaxSubagentAnswerChars));
    } else {
      // Any other message or order ends the loop, for example a fourth model request or "done"
      // while calls are pending.
      return ended(delegation_text::kUnfinished);
    }
  }
}

}  // namespace quarvel
