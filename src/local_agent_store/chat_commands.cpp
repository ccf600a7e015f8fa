/*
 * Turns the page's chat commands into calls of the chat store. Each handler first resolves the
 * account and workspace with read_account_call, then reads and checks every argument. Only when
 * all of them are valid does it hand run_account_command a closure that owns the parsed values,
 * and that closure calls the store with the AccountStore and the caller. A refusal while reading
 * arguments returns before the store is reached, so a bad argument never starts store work. The
 * helpers below parse settings, context and revision arguments and report a parse error against
 * the argument's key. Delete and clear answer JSON null on success.
 */
#include <limits>
#include <utility>
#include <vector>

#include "auth/account_command.hpp"
#include "common/json_refusals.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/chat_loading.hpp"
#include "local_agent_store/chat_records.hpp"
#include "local_agent_store/commands.hpp"
#include "local_agent_store/schedule_runners.hpp"

namespace quarvel {
namespace {

// Operations that return only a Status answer the page with JSON null, or pass the refusal through
// unchanged.
Result<Json> null_on_success(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// An absent key gives no settings rather than a refusal. A present value that does not parse is
// refused under this key with the parser's text.
Result<std::optional<TurnSettings>> optional_settings(const CommandCall& call, std::string_view key) {
  auto value = call.args().optional_value(key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<TurnSettings>();
  auto settings = parse_turn_settings(**value);
  if (!settings) return fail(call.args().invalid(key, settings.error()));
  return std::optional<TurnSettings>(*settings);
}

// Unlike optional_settings, a missing key is refused by value() itself rather than read as none.
Result<TurnSettings> required_settings(const CommandCall& call, std::string_view key) {
  auto value = call.args().value(key);
  if (!value) return fail(value.error());
  auto settings = parse_turn_settings(*value);
  if (!settings) return fail(call.args().invalid(key, settings.error()));
  return *settings;
}

// Same shape as optional_settings: absent is none, and an unparsable value is refused naming the
// key.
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
    // Signed integers always fit. An unsigned one fits only up to the largest int64, so
    // 9223372036854775807 passes and 9223372036854775808 is refused. Fractions, text and null fail
    // is_number_integer.
    const bool fits = revision.is_number_integer() &&
                      !(revision.is_number_unsigned() &&
                        revision.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // One bad entry refuses the whole object, so no partial list reaches clear_chats.
    if (!fits) return fail(call.args().invalid(key, invalid_type(revision, "i64")));
    entries.emplace_back(chat_id, revision.get<std::int64_t>());
  }
  return entries;
}

}  // namespace

Result<Answer> local_agent_list_chats(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  // Listing runs on the pool. The application handle is captured so the schedule steps below can
  // reach it once the job has run.
  return answer_from_pool([who = std::move(*who), app = call.shared_app()]() -> Result<Json> {
    auto listed = run_account_job(who, {}, [](AccountStore& store, const AccountCall& who) -> Result<Json> {
      auto db = store.connection->lock();
      if (!db) return fail(db.error());
      return list_chat_summaries(**db, who.workspace_id);
    });
    // A failed listing returns before anything about schedules is touched.
    if (!listed) return listed;
    // From now on scheduled runs tell this application when they end.
    record_schedule_event_target(app);
    // Opening the list starts the workspace's scheduled prompts when one is due.
    if (auto runner = ensure_schedule_runner(who.auth, who.access_id, who.workspace_id); !runner) {
      // A runner that cannot be started fails the whole answer, even though the list itself was
      // read.
      return fail(runner.error());
    }
    return listed;
  });
}

Result<Answer> local_agent_get_chat(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto before = call.args().optional_text("beforeTurnId");
  if (!before) return fail(before.error());
  // Without beforeTurnId the page holds the newest turns; with it, the turns older than that turn.
  return run_account_command(std::move(*who), {}, [chat_id = std::move(*chat_id), page = ChatPage{std::move(*before)}](
                                                AccountStore& store, const AccountCall& who) {
    return load_chat(*store.connection, who.workspace_id, chat_id, page);
  });
}

Result<Answer> local_agent_create_chat(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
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
  // All four arguments are optional and are read before the store is reached; an absent one stays
  // none in NewChat.
  return run_account_command(std::move(*who), {}, [created = std::move(created)](AccountStore& store, const AccountCall& who) {
    return create_chat(*store.connection, who.auth->clock, who.workspace_id, created);
  });
}

Result<Answer> local_agent_set_chat_settings(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto settings = required_settings(call, "settings");
  if (!settings) return fail(settings.error());
  // No expected settings means the change is accepted only for a chat that has none yet.
  auto expected = optional_settings(call, "expected");
  if (!expected) return fail(expected.error());
  return run_account_command(std::move(*who), {}, [chat_id = std::move(*chat_id), settings = *settings, expected = *expected](
                                                AccountStore& store, const AccountCall& who) {
    return set_chat_settings(*store.connection, who.workspace_id, chat_id, settings, expected);
  });
}

Result<Answer> local_agent_rename_chat(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto title = call.args().text("title");
  if (!title) return fail(title.error());
  // The revision the page last saw; rename_chat refuses a chat changed since rather than
  // overwriting it.
  auto revision = call.args().integer("expectedRevision");
  if (!revision) return fail(revision.error());
  return run_account_command(std::move(*who), {}, [chat_id = std::move(*chat_id), title = std::move(*title),
                                             revision = *revision](AccountStore& store,
                                                                   const AccountCall& who) {
    return rename_chat(*store.connection, who.auth->clock, who.workspace_id, chat_id, title, revision);
  });
}

Result<Answer> local_agent_delete_chat(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto chat_id = call.args().text("chatId");
  if (!chat_id) return fail(chat_id.error());
  auto revision = call.args().integer("expectedRevision");
  if (!revision) return fail(revision.error());
  return run_account_command(std::move(*who), {}, [chat_id = std::move(*chat_id), revision = *revision](
                                                AccountStore& store, const AccountCall& who) {
    // The account folder is passed along because delete_chat removes the chat's folder after
    // deleting its rows.
    return null_on_success(delete_chat(*store.connection, store.account_dir, who.workspace_id, chat_id, revision));
  });
}

Result<Answer> local_agent_clear_chats(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  // The whole map of chat id to revision is read before the store is reached; clear_chats compares
  // it with the workspace's chats.
  auto expected = revisions(call, "expectedRevisions");
  if (!expected) return fail(expected.error());
  return run_account_command(std::move(*who), {}, [expected = std::move(*expected)](AccountStore& store, const AccountCall& who) {
    return null_on_success(clear_chats(*store.connection, store.account_dir, who.workspace_id, expected));
  });
}

}  // namespace quarvel
