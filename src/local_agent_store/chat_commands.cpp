#include <limits>
#include <utility>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/chat_loading.hpp"
#include "local_agent_store/chat_records.hpp"
#include "local_agent_store/commands.hpp"
#include "local_agent_store/json_refusals.hpp"
#include "local_agent_store/schedule_runners.hpp"

namespace quarvel {
namespace {

// The workspace a command acts in, and who asks.
struct ChatCall {
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  std::string workspace_id;
};

Result<ChatCall> chat_call(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return ChatCall{std::move(*auth), std::move(*access_id), std::move(*workspace_id)};
}

// The frame every chat command shares, run on the blocking pool: the workspace gate, the
// body, then the session checked again. A failed body answers with its own text.
template <class Body>
Result<Json> chat_job(const ChatCall& chat, const Body& body) {
  auto store = require_workspace_access(*chat.auth, chat.access_id, chat.workspace_id);
  if (!store) return fail(store.error());
  Result<Json> result = body(*chat.auth, **store, chat.workspace_id);
  if (!result) return result;
  if (auto again = require_session(*chat.auth, chat.access_id); !again) return fail(again.error());
  return result;
}

// Runs `job` as one job of the blocking pool and answers with its outcome.
template <class Job>
Result<Answer> answer_from_pool(Job job) {
  auto handle = spawn_blocking(std::move(job));
  const Result<Json>& outcome = handle->wait();
  if (!outcome) return fail(outcome.error());
  return Answer(*outcome);
}

template <class Body>
Result<Answer> run_chat_command(ChatCall chat, Body body) {
  return answer_from_pool(
      [chat = std::move(chat), body = std::move(body)]() -> Result<Json> { return chat_job(chat, body); });
}

Result<Json> null_on_success(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

Result<std::optional<TurnSettings>> optional_settings(const CommandCall& call, std::string_view key) {
  auto value = call.args().optional_value(key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<TurnSettings>();
  auto settings = parse_turn_settings(**value);
  if (!settings) return fail(call.args().invalid(key, settings.error()));
  return std::optional<TurnSettings>(*settings);
}

Result<TurnSettings> required_settings(const CommandCall& call, std::string_view key) {
  auto value = call.args().value(key);
  if (!value) return fail(value.error());
  auto settings = parse_turn_settings(*value);
  if (!settings) return fail(call.args().invalid(key, settings.error()));
  return *settings;
}

Result<std::optional<ChatContext>> optional_context(const CommandCall& call, std::string_view key) {
  auto value = call.args().optional_value(key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<ChatContext>();
  auto context = parse_chat_context(**value);
  if (!context) return fail(call.args().invalid(key, context.error()));
  return std::optional<ChatContext>(std::move(*context));
}

// An object of chat id to revision; each revision a whole number that fits 64 signed bits.
Result<std::vector<std::pair<std::string, std::int64_t>>> revisions(const CommandCall& call, std::string_view key) {
  auto object = call.args().object(key);
  if (!object) return fail(object.error());
  std::vector<std::pair<std::string, std::int64_t>> entries;
  for (const auto& [chat_id, revision] : object->items()) {
    const bool fits = revision.is_number_integer() &&
                      !(revision.is_number_unsigned() &&
                        revision.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return fail(call.args().invalid(key, invalid_type(revision, "i64")));
    entries.emplace_back(chat_id, revision.get<std::int64_t>());
  }
  return entries;
}

}  // namespace

Result<Answer> local_agent_list_chats(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  return answer_from_pool([chat = std::move(*chat), app = call.shared_app()]() -> Result<Json> {
    auto listed = chat_job(chat, [](AuthState&, AccountStore& store, const std::string& workspace_id) -> Result<Json> {
      auto db = store.connection->lock();
      if (!db) return fail(db.error());
      return list_chat_summaries(**db, workspace_id);
    });
    if (!listed) return listed;
    // From now on scheduled runs tell this application when they end.
    record_schedule_event_target(app);
    // Opening the list starts the workspace's scheduled prompts when one is due.
    if (auto runner = ensure_schedule_runner(chat.auth, chat.access_id, chat.workspace_id); !runner) {
      return fail(runner.error());
    }
    return listed;
  });
}

Result<Answer> local_agent_get_chat(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto before = call.args().optional_text("beforeTurnId");
  if (!before) return fail(before.error());
  return run_chat_command(std::move(*chat), [chat_id = std::move(*chat_id), page = ChatPage{std::move(*before)}](
                                                AuthState&, AccountStore& store, const std::string& workspace_id) {
    return load_chat(*store.connection, workspace_id, chat_id, page);
  });
}

Result<Answer> local_agent_create_chat(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  NewChat created;
  auto title = call.args().optional_text("title");
  if (!title) return fail(title.error());
  created.title = std::move(*title);
  auto context = optional_context(call, "context");
  if (!context) return fail(context.error());
  created.context = std::move(*context);
  auto settings = optional_settings(call, "settings");
  if (!settings) return fail(settings.error());
  created.settings = *settings;
  auto project_id = call.args().optional_text("projectId");
  if (!project_id) return fail(project_id.error());
  created.project_id = std::move(*project_id);
  return run_chat_command(std::move(*chat), [created = std::move(created)](AuthState& auth, AccountStore& store,
                                                                           const std::string& workspace_id) {
    return create_chat(*store.connection, auth.clock, workspace_id, created);
  });
}

Result<Answer> local_agent_set_chat_settings(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto settings = required_settings(call, "settings");
  if (!settings) return fail(settings.error());
  auto expected = optional_settings(call, "expected");
  if (!expected) return fail(expected.error());
  return run_chat_command(std::move(*chat), [chat_id = std::move(*chat_id), settings = *settings, expected = *expected](
                                                AuthState&, AccountStore& store, const std::string& workspace_id) {
    return set_chat_settings(*store.connection, workspace_id, chat_id, settings, expected);
  });
}

Result<Answer> local_agent_rename_chat(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto title = call.args().text("title");
  if (!title) return fail(title.error());
  auto revision = call.args().integer("expectedRevision");
  if (!revision) return fail(revision.error());
  return run_chat_command(std::move(*chat), [chat_id = std::move(*chat_id), title = std::move(*title),
                                             revision = *revision](AuthState& auth, AccountStore& store,
                                                                   const std::string& workspace_id) {
    return rename_chat(*store.connection, auth.clock, workspace_id, chat_id, title, revision);
  });
}

Result<Answer> local_agent_delete_chat(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto revision = call.args().integer("expectedRevision");
  if (!revision) return fail(revision.error());
  return run_chat_command(std::move(*chat), [chat_id = std::move(*chat_id), revision = *revision](
                                                AuthState&, AccountStore& store, const std::string& workspace_id) {
    return null_on_success(delete_chat(*store.connection, store.account_dir, workspace_id, chat_id, revision));
  });
}

Result<Answer> local_agent_clear_chats(const CommandCall& call) {
  auto chat = chat_call(call);
  if (!chat) return fail(chat.error());
  auto expected = revisions(call, "expectedRevisions");
  if (!expected) return fail(expected.error());
  return run_chat_command(std::move(*chat), [expected = std::move(*expected)](AuthState&, AccountStore& store,
                                                                              const std::string& workspace_id) {
    return null_on_success(clear_chats(*store.connection, store.account_dir, workspace_id, expected));
  });
}

}  // namespace quarvel
