#include "local_agent/commands.hpp"

#include "auth/require_session.hpp"
#include "common/text.hpp"
#include "local_agent/sidecar/locate_harness.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/extensions/selection.hpp"
#include "local_agent/turn/turn_runner.hpp"
#include "store/local_id.hpp"

namespace quarvel {
namespace {

inline constexpr std::size_t kMaxSteerBytes = 65'536;
inline constexpr std::size_t kMaxRunIdBytes = 128;
inline constexpr std::size_t kMaxAnswersBytes = 12'288;

constexpr std::string_view kFindSteering =
    "SELECT text FROM local_agent_steering WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3 AND id=?4";
// The turn must still run in the database, and its steering stays within 64 messages and
// 65,536 bytes: checked by the insert itself.
constexpr std::string_view kInsertSteering =
    "INSERT INTO local_agent_steering(workspace_id,chat_id,turn_id,id,text)\n"
    "         SELECT ?1,?2,?3,?4,?5 FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND "
    "status='running'\n"
    "         AND (SELECT count(*) < 64 AND coalesce(sum(octet_length(text)),0)+octet_length(?5)<=65536\n"
    "              FROM local_agent_steering WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3)";

Result<RunKey> read_run_key(const CommandArgs& args) {
  RunKey key;
  for (auto [name, field] : {std::pair{"accessId", &RunKey::access_id}, std::pair{"workspaceId", &RunKey::workspace_id},
                             std::pair{"chatId", &RunKey::chat_id}, std::pair{"requestId", &RunKey::request_id}}) {
    auto value = args.text(name);
    if (!value) return fail(std::move(value.error()));
    key.*field = std::move(*value);
  }
  return key;
}

// Under the Runs lock (queue_steering): the message's own checks, then its row. The text to
// queue, or nothing when this very message is stored already.
Result<std::optional<std::string>> store_steering(AccountConnection& connection, const RunKey& key,
                                                  std::string_view message_id, std::string_view raw_text) {
  const std::string_view text = trim_white_space(raw_text);
  if (auto id = check_local_id(message_id); !id) return fail(std::move(id.error()));
  if (text.empty() || text.size() > kMaxSteerBytes) return fail(std::string(run_text::kSteerTextRule));
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto find = (*db)->prepare(kFindSteering);
  if (!find) return fail(std::move(find.error()));
  for (auto [index, value] : {std::pair{1, std::string_view(key.workspace_id)}, std::pair{2, std::string_view(key.chat_id)},
                              std::pair{3, std::string_view(key.request_id)}, std::pair{4, message_id}}) {
    if (auto bound = find->bind_text(index, value); !bound) return fail(std::move(bound.error()));
  }
  auto row = find->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    auto stored = find->column_text(0);
    if (!stored) return fail(std::move(stored.error()));
    // A retried steer is harmless; reusing its id for another text is not.
    if (*stored == text) return std::optional<std::string>{};
    return fail(std::string(run_text::kSteerIdReused));
  }
  auto inserted = (*db)->run(kInsertSteering, {key.workspace_id, key.chat_id, key.request_id, message_id, text});
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 0) return fail(std::string(run_text::kSteerLimitReached));
  return std::optional<std::string>(std::string(text));
}

}  // namespace

Result<Answer> local_agent_send(const CommandCall& call) {
  const CommandArgs& args = call.args();
  TurnRequest request;
  for (auto [name, field] : {std::pair{"accessId", &TurnRequest::access_id},
                             std::pair{"workspaceId", &TurnRequest::workspace_id},
                             std::pair{"chatId", &TurnRequest::chat_id}, std::pair{"requestId", &TurnRequest::request_id},
                             std::pair{"text", &TurnRequest::text}}) {
    auto value = args.text(name);
    if (!value) return fail(std::move(value.error()));
    request.*field = std::move(*value);
  }
  auto attachment_ids = args.text_list("attachmentIds");
  if (!attachment_ids) return fail(std::move(attachment_ids.error()));
  request.attachment_ids = std::move(*attachment_ids);
  auto channel = args.channel("channel");
  if (!channel) return fail(std::move(channel.error()));
  auto settings = args.object("settings");
  if (!settings) return fail(std::move(settings.error()));
  auto turn_settings = parse_turn_settings(*settings);
  if (!turn_settings) return fail(args.invalid("settings", turn_settings.error()));
  request.settings = *turn_settings;
  auto selection = read_selection(args.find("extensions"));
  if (!selection) return fail(args.invalid("extensions", selection.error()));
  request.selection = std::move(*selection);

  auto auth = call.state<AuthState>();
  if (!auth) return fail(std::move(auth.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));
  auto harness = locate_harness(call.app());
  if (!harness) return fail(std::move(harness.error()));  // no turn starts, nothing is sent
  auto turn = run_agent_turn(std::move(*auth), std::move(*runs), *harness, std::move(request), std::move(*channel));
  if (!turn) return fail(std::move(turn.error()));
  return Json(nullptr);
}

Result<Answer> local_agent_steer(const CommandCall& call) {
  auto key = read_run_key(call.args());
  if (!key) return fail(std::move(key.error()));
  auto message_id = call.args().text("messageId");
  if (!message_id) return fail(std::move(message_id.error()));
  auto text = call.args().text("text");
  if (!text) return fail(std::move(text.error()));
  auto auth = call.state<AuthState>();
  if (!auth) return fail(std::move(auth.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));

  auto store = require_session(**auth, key->access_id);
  if (!store) return fail(std::move(store.error()));
  // Runs first, the account connection second: the stored row and the queued text agree
  // even when the turn closes its queue at the same moment.
  auto queued = (*runs)->queue_steering(
      *key, [&] { return store_steering(*(*store)->connection, *key, *message_id, *text); });
  if (!queued) return fail(std::move(queued.error()));
  return Json(nullptr);
}

Result<Answer> local_agent_cancel(const CommandCall& call) {
  auto key = read_run_key(call.args());
  if (!key) return fail(std::move(key.error()));
  auto auth = call.state<AuthState>();
  if (!auth) return fail(std::move(auth.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));

  if (auto gate = require_session(**auth, key->access_id); !gate) return fail(std::move(gate.error()));
  if (key->workspace_id.size() > kMaxRunIdBytes || key->chat_id.size() > kMaxRunIdBytes ||
      key->request_id.size() > kMaxRunIdBytes) {
    return fail(std::string(run_text::kRunIdInvalid));
  }
  // Always accepted: the turn itself ends with kStopped at its next check.
  (*runs)->cancel(*key);
  return Json(nullptr);
}

Result<Answer> local_agent_answer_review(const CommandCall& call) {
  auto key = read_run_key(call.args());
  if (!key) return fail(std::move(key.error()));
  auto review_id = call.args().text("reviewId");
  if (!review_id) return fail(std::move(review_id.error()));
  auto approved = call.args().boolean("approved");
  if (!approved) return fail(std::move(approved.error()));
  auto answers = call.args().optional_value("answers");
  if (!answers) return fail(std::move(answers.error()));
  auto auth = call.state<AuthState>();
  if (!auth) return fail(std::move(auth.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));

  // Before the gate: an oversized answer is refused whoever sends it.
  if (*answers && write_json(**answers).size() > kMaxAnswersBytes) return fail(std::string(run_text::kAnswerTooLong));
  if (auto gate = require_session(**auth, key->access_id); !gate) return fail(std::move(gate.error()));
  auto answered = (*runs)->answer_review(*key, *review_id, ReviewAnswer{*approved, answers->value_or(Json())});
  if (!answered) return fail(std::move(answered.error()));
  return Json(nullptr);
}

}  // namespace quarvel
