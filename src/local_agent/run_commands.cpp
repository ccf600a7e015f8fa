/*
 * Implements the page commands that start and drive an agent turn. local_agent_send reads the
 * whole turn request and hands it, with the shared AuthState and Runs states and the channel, to
 * run_agent_turn. Steer, cancel and answer_review each read the same account-and-run identity
 * through read_run_call, pass the account gate, then call the matching Runs method. The steer path
 * nests its database write inside the registry lock, so store_steering runs while Runs is held.
 */
#include "local_agent/commands.hpp"

#include "auth/account_command.hpp"
#include "common/text.hpp"
#include "local_agent/extensions/selection.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/sidecar/locate_harness.hpp"
#include "local_agent/turn/turn_runner.hpp"
#include "local_agent_store/steering.hpp"
#include "store/local_id.hpp"

namespace quarvel {
namespace {

// Counted in bytes after trimming; exactly 65,536 is allowed and 65,537 is refused.
inline constexpr std::size_t kMaxSteerBytes = 65'536;
// Checked only by cancel, for each of the three run ids: 128 bytes passes, 129 fails.
inline constexpr std::size_t kMaxRunIdBytes = 128;
// Limits the compact JSON text of the answers, as written by write_json.
inline constexpr std::size_t kMaxAnswersBytes = 12'288;

// Who asks, and the run they name.
struct RunCall {
  AccountCall who;
  RunKey key;
};

// The access id comes from the account call; the three run ids are required texts read in order,
// and the first one that fails ends the call with its error.
Result<RunCall> read_run_call(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(std::move(who.error()));
  RunKey key{.access_id = who->access_id, .workspace_id = {}, .chat_id = {}, .request_id = {}};
  for (auto [name, field] : {std::pair{"workspaceId", &RunKey::workspace_id}, std::pair{"chatId", &RunKey::chat_id},
                             std::pair{"requestId", &RunKey::request_id}}) {
    auto value = call.args().text(name);
    if (!value) return fail(std::move(value.error()));
    key.*field = std::move(*value);
  }
  return RunCall{std::move(*who), std::move(key)};
}

// Under the Runs lock (queue_steering): the message's own checks, then its row. The text to
// queue, or nothing when this very message is stored already.
Result<std::optional<std::string>> store_steering(AccountConnection& connection, const RunKey& key,
                                                  std::string_view message_id, std::string_view raw_text) {
  // Trims first, so whitespace-only text counts as empty and surrounding white space does not
  // count toward the byte limit.
  const std::string_view text = trim_white_space(raw_text);
  // The message id is checked before the text, so a bad id is reported even when the text is also
  // invalid.
  if (auto id = check_local_id(message_id); !id) return fail(std::move(id.error()));
  if (text.empty() || text.size() > kMaxSteerBytes) return fail(std::string(run_text::kSteerTextRule));
  auto stored = store_steering_message(connection, key.workspace_id, key.chat_id, key.request_id, message_id, text);
  if (!stored) return fail(std::move(stored.error()));
  // Only a newly stored row yields text to queue; each other outcome either succeeds without
  // queueing or refuses.
  switch (*stored) {
    case SteeringStored::kStored:
      break;
    case SteeringStored::kAlreadyStored:
      return std::optional<std::string>{};  // a retried steer is harmless
    case SteeringStored::kIdReused:
      return fail(std::string(run_text::kSteerIdReused));
    case SteeringStored::kLimitReached:
      return fail(std::string(run_text::kSteerLimitReached));
  }
  // Copies the trimmed view, since it points into the caller's argument.
  return std::optional<std::string>(std::string(text));
}

}  // namespace

// Reads and checks every argument before looking up any state, so a malformed call fails before a
// turn starts. Answers null once run_agent_turn succeeds; the turn's output travels over the
// channel, not in this answer.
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
  // attachmentIds is read as a list of texts; a failed read ends the call with that read's own
  // error.
  auto attachment_ids = args.text_list("attachmentIds");
  if (!attachment_ids) return fail(std::move(attachment_ids.error()));
  request.attachment_ids = std::move(*attachment_ids);
  auto channel = args.channel("channel");
  if (!channel) return fail(std::move(channel.error()));
  auto settings = args.object("settings");
  if (!settings) return fail(std::move(settings.error()));
  auto turn_settings = parse_turn_settings(*settings);
  // A parse failure is wrapped by args.invalid with the argument's name, unlike the plain reads
  // above.
  if (!turn_settings) return fail(args.invalid("settings", turn_settings.error()));
  request.settings = *turn_settings;
  // extensions is looked up rather than required, and read_selection checks whatever it gets.
  auto selection = read_selection(args.find("extensions"));
  if (!selection) return fail(args.invalid("extensions", selection.error()));
  request.selection = std::move(*selection);

  // Both shared states are moved into run_agent_turn together with the channel.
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

// Every argument and the Runs state are read before the gate, so a malformed call fails before the
// account is checked.
Result<Answer> local_agent_steer(const CommandCall& call) {
  auto run = read_run_call(call);
  if (!run) return fail(std::move(run.error()));
  auto message_id = call.args().text("messageId");
  if (!message_id) return fail(std::move(message_id.error()));
  auto text = call.args().text("text");
  if (!text) return fail(std::move(text.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));

  // The gate's result carries the account connection the write below uses; a failed gate returns
  // before the registry is touched.
  auto store = pass_account_gate(run->who);
  if (!store) return fail(std::move(store.error()));
  // Runs first, the account connection second: the stored row and the queued text agree
  // even when the turn closes its queue at the same moment.
  auto queued = (*runs)->queue_steering(
      run->key, [&] { return store_steering(*(*store)->connection, run->key, *message_id, *text); });
  // Errors from the registry checks and from store_steering both arrive here unchanged.
  if (!queued) return fail(std::move(queued.error()));
  return Json(nullptr);
}

Result<Answer> local_agent_cancel(const CommandCall& call) {
  auto run = read_run_call(call);
  if (!run) return fail(std::move(run.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));

  // The gate comes before the length check, so a refused account gets the gate's error even for
  // overlong ids.
  if (auto gate = pass_account_gate(run->who); !gate) return fail(std::move(gate.error()));
  const RunKey& key = run->key;
  // Bounds the size of each key that cancel may remember in pending_cancels.
  if (key.workspace_id.size() > kMaxRunIdBytes || key.chat_id.size() > kMaxRunIdBytes ||
      key.request_id.size() > kMaxRunIdBytes) {
    return fail(std::string(run_text::kRunIdInvalid));
  }
  // Always accepted: the turn itself ends with kStopped at its next check.
  (*runs)->cancel(key);
  return Json(nullptr);
}

Result<Answer> local_agent_answer_review(const CommandCall& call) {
  auto run = read_run_call(call);
  if (!run) return fail(std::move(run.error()));
  auto review_id = call.args().text("reviewId");
  if (!review_id) return fail(std::move(review_id.error()));
  auto approved = call.args().boolean("approved");
  if (!approved) return fail(std::move(approved.error()));
  // answers is optional; when absent it becomes a null Json in the ReviewAnswer below.
  auto answers = call.args().optional_value("answers");
  if (!answers) return fail(std::move(answers.error()));
  auto runs = call.state<Runs>();
  if (!runs) return fail(std::move(runs.error()));

  // Before the gate: an oversized answer is refused whoever sends it.
  if (*answers && write_json(**answers).size() > kMaxAnswersBytes) return fail(std::string(run_text::kAnswerTooLong));
  if (auto gate = pass_account_gate(run->who); !gate) return fail(std::move(gate.error()));
  // Only this key's pending review with exactly this id takes the answer; any other id leaves that
  // review waiting.
  auto answered = (*runs)->answer_review(run->key, *review_id, ReviewAnswer{*approved, answers->value_or(Json())});
  if (!answered) return fail(std::move(answered.error()));
  return Json(nullptr);
}

}  // namespace quarvel
