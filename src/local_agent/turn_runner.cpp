/*
 * Runs one user message as an agent turn, from the request to the final done event. run_agent_turn
 * checks the message and the session, registers the run, resolves the workspace's account store,
 * loads the attachment records and the picked extensions, and then begins the turn in the store.
 * After the turn is begun, failures from steering, the session, the harness spawn, the driver and
 * the flush are kept rather than returned. finish_turn then stores them as the turn's end. The
 * registration is held for the rest of the call, so the run is unregistered on any way out.
 */
#include "local_agent/turn_runner.hpp"

#include <utility>

#include "auth/renew_access.hpp"
#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "local_agent/agent_events.hpp"
#include "local_agent/context/image_attachments.hpp"
#include "local_agent/picked_extensions.hpp"
#include "local_agent/run_waits.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "local_agent/turn_driver.hpp"
#include "local_agent_store/turns.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kRequestIdInvalid = "消息编号无效";
constexpr std::string_view kMessageRules = "请输入消息或选择附件，每条消息最多 64 KiB 和 16 个附件";
constexpr std::string_view kAttachmentsOnlyText = "请查看我选择的附件。";
constexpr std::string_view kImagesPerMessage = "每条消息最多附两张图片，请分次发送";

// These are the limits for one message: text bytes, attachment count, bytes of each attachment id,
// and image attachments. The image limit can only be checked once the records are loaded.
constexpr std::size_t kMaxTextBytes = 65'536;
constexpr std::size_t kMaxAttachments = 16;
constexpr std::size_t kMaxAttachmentIdBytes = 128;
constexpr std::size_t kMaxImages = 2;

// The message's own checks, before anything is registered or stored; the text may change.
Status check_message(TurnRequest& request) {
  // The request id must be a canonical version-4 UUID. It also becomes the turn's id in begin_turn
  // and in the reply text's TurnIds.
  if (!is_canonical_uuid_v4(request.request_id)) return fail(std::string(kRequestIdInvalid));
  const bool ids_fit = std::ranges::all_of(
      request.attachment_ids, [](const std::string& id) { return id.size() <= kMaxAttachmentIdBytes; });
  // Every size and count limit gives the same kMessageRules text, which states all the rules at
  // once.
  if (request.text.size() > kMaxTextBytes || request.attachment_ids.size() > kMaxAttachments || !ids_fit) {
    return fail(std::string(kMessageRules));
  }
  // Text that is only white space is allowed only when attachments are given. It is then replaced,
  // through the mutable request, with a fixed prompt. For example, text "  " with one attachment
  // id becomes kAttachmentsOnlyText.
  if (trim_white_space(request.text).empty()) {
    if (request.attachment_ids.empty()) return fail(std::string(kMessageRules));
    request.text = std::string(kAttachmentsOnlyText);
  }
  return {};
}

// A session that the plain gate refuses may still be renewed with the service.
Status pass_session_gate(AuthState& auth, std::string_view access_id) {
  // The quick check runs first. Only when it refuses does renewal run on a blocking worker, and
  // this call waits for it, so a renewal failure becomes the gate's failure.
  if (require_session(auth, access_id)) return {};
  auto renewed = spawn_blocking([&auth, id = std::string(access_id)] { return renew_access(auth, id); });
  return renewed->wait();
}

// The records of the message's attachments, in the order given.
Result<Json> attachment_records(AccountStore& store, const TurnRequest& request) {
  // Each id is loaded from the chat's files folder. The first id that fails ends the call, so a
  // partial record list is never returned.
  auto files = chat_files_dir(store, request.workspace_id, request.chat_id);
  if (!files) return fail(std::move(files.error()));
  Json records = Json::array();
  for (const std::string& id : request.attachment_ids) {
    auto attachment = load_attachment(*files, id);
    if (!attachment) return fail(std::move(attachment.error()));
    records.push_back(std::move(attachment->record));
  }
  return records;
}

std::size_t count_images(const Json& records) {
  // This counts only records that are objects whose "kind" is the string "image". Any other entry
  // counts as none.
  return static_cast<std::size_t>(std::ranges::count_if(records, [](const Json& record) {
    const auto kind = record.is_object() ? record.find("kind") : record.end();
    return record.is_object() && kind != record.end() && kind->is_string() && kind->get_ref<const std::string&>() == "image";
  }));
}

Status send_done(const Channel& channel) { return send_agent_event(channel, AgentDone{}); }

// Each streamed piece is appended to the assistant text of the turn whose id is the request id.
// The callback writes through the account it is handed.
StreamedText new_reply_text(const std::shared_ptr<AccountStore>& store, const TurnRequest& request, const Clock& clock) {
  return StreamedText(
      store, TurnIds{request.workspace_id, request.chat_id, request.request_id},
      [](AccountStore& account, const TurnIds& turn, std::string_view piece) {
        return append_assistant_text(*account.connection, turn.workspace_id, turn.chat_id, turn.turn_id, piece);
      },
      clock);
}

}  // namespace

Status run_agent_turn(std::shared_ptr<AuthState> auth, std::shared_ptr<Runs> runs, const std::filesystem::path& harness,
                      TurnRequest request, Channel channel) {
  // The message checks come before the session gate, so a malformed message is refused without any
  // renewal call. Both checks come before the run is registered.
  if (auto checked = check_message(request); !checked) return checked;
  if (auto gate = pass_session_gate(*auth, request.access_id); !gate) return gate;

  // The run is keyed by access id, workspace, chat and request id. A failed registration returns
  // before anything is stored.
  auto registered =
      register_run(runs, RunKey{request.access_id, request.workspace_id, request.chat_id, request.request_id});
  if (!registered) return fail(std::move(registered.error()));
  // Dropping the registration, on every way out from here, unregisters the run.
  const RunRegistration registration = std::move(registered->registration);
  const RunSignal signal = registered->signal;

  // The workspace check blocks, so it goes through race_run_blocking with the run's signal.
  auto store = race_run_blocking(signal, [auth, access = request.access_id, workspace = request.workspace_id] {
    return require_workspace_access(*auth, access, workspace);
  });
  if (!store) return fail(std::move(store.error()));
  std::shared_ptr<AccountStore> account = std::move(*store);

  auto records = attachment_records(*account, request);
  if (!records) return fail(std::move(records.error()));
  // For example, three image attachments fail with kImagesPerMessage, even though they are within
  // the 16-attachment limit.
  if (count_images(*records) > kMaxImages) return fail(std::string(kImagesPerMessage));
  auto picked = check_picked_extensions(request.selection, *account->connection, request.workspace_id);
  if (!picked) return fail(std::move(picked.error()));
  // This is the last cancel check before the turn is stored. A return here still leaves no turn
  // row.
  if (auto go_on = check_run_cancelled(signal); !go_on) return go_on;

  auto begun = begin_turn(*account->connection, auth->clock, request.workspace_id, request.chat_id, request.request_id,
                          request.text, *records);
  if (!begun) return fail(std::move(begun.error()));
  // begin_turn yields false when a turn with this request id is already stored. Such a resend is
  // answered with done and nothing is stored again.
  if (!*begun) return send_done(channel);  // the same message again: its turn is there already
  StreamedText reply_text = new_reply_text(account, request, auth->clock);

  // From here every outcome is stored as the turn's end: a turn left running would hold
  // its chat until the account database is next opened.
  const std::string records_text = records->dump();
  // This holds the first failure of the steps below. It decides the stored status and the returned
  // error.
  std::optional<std::string> error;
  if (auto opened = open_steering(registration); !opened) {
    error = std::move(opened.error());  // without a steering list the turn cannot run
  } else if (auto session = require_session(*auth, request.access_id); !session) {
    error = std::move(session.error());
  } else if (auto process = spawn_harness(harness); !process) {
    error = std::move(process.error());
  } else {
    TurnInputs inputs{request,
                      signal,
                      registration,
                      auth,
                      account,
                      channel,
                      *process,
                      harness,
                      office_tool_path(harness),
                      std::move(*picked),
                      request.text.size() + records_text.size(),
                      reply_text};
    // A driver failure is recorded instead of returned, so the harness is still waited for and the
    // turn still finished.
    if (auto driven = drive_agent_turn(inputs); !driven) error = std::move(driven.error());
    // The exchange is over however it ended: the harness is ended and waited for.
    sidecar_wait(*process);
  }

  // The flush runs even after a failure, so text already streamed is stored. A flush error is kept
  // only when nothing failed earlier.
  auto flushed = reply_text.flush();
  if (!error && !flushed) error = std::move(flushed.error());
  // The stored status follows only from whether an error was captured.
  const std::string_view status = turn_status_for(error);
  if (auto finished = finish_turn(*account->connection, auth->clock, request.workspace_id, request.chat_id,
                                  request.request_id, status, error);
      !finished) {
    // When finish_turn itself fails, its error replaces any earlier one and no done event is sent.
    return finished;
  }
  if (error) return fail(std::move(*error));
  // Success still needs a live session before done is sent. If the session fails here, that error
  // is returned after the turn was already stored as finished without an error.
  if (auto session = require_session(*auth, request.access_id); !session) return fail(std::move(session.error()));
  return send_done(channel);
}

}  // namespace quarvel
