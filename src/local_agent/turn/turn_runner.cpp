/*
 * Conducts one turn from the raw message to its stored end. The message and session checks run
 * first, then the run is registered and the workspace store, attachments, images and extension
 * picks are checked; any failure there returns before the turn is stored. Once begin_turn has
 * stored the turn, every path flushes the streamed reply text and calls finish_turn, whose status
 * follows the first error. "done" goes out only after an error-free end with a live session.
 */
#include "local_agent/turn/turn_runner.hpp"

#include <utility>

#include "auth/renew_access.hpp"
#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "local_agent/extensions/picked_extensions.hpp"
#include "local_agent/run/agent_events.hpp"
#include "local_agent/run/run_waits.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "local_agent/turn/turn_driver.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_store/message_limits.hpp"
#include "local_agent_store/turns.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kRequestIdInvalid = "消息编号无效";

// The message's own checks, before anything is registered or stored; the text may change.
Status check_message(TurnRequest& request) {
  // Checked first; the request id also becomes the turn's id.
  if (!is_canonical_uuid_v4(request.request_id)) return fail(std::string(kRequestIdInvalid));
  if (auto limits = check_message_limits(request.text, request.attachment_ids); !limits) return limits;
  // Limits see the text as sent; only then is a blank text replaced by kAttachmentsOnlyWords.
  if (trim_white_space(request.text).empty()) request.text = std::string(kAttachmentsOnlyWords);
  return {};
}

// A session that the plain gate refuses may still be renewed with the service.
Status pass_session_gate(AuthState& auth, std::string_view access_id) {
  // Renewal runs on a blocking task, and its outcome, success or error, is the gate's result.
  if (require_session(auth, access_id)) return {};
  auto renewed = spawn_blocking([&auth, id = std::string(access_id)] { return renew_access(auth, id); });
  return renewed->wait();
}

Status send_done(const Channel& channel) { return send_agent_event(channel, AgentDone{}); }

// Streamed text is appended to the stored turn under the same workspace, chat and request id that
// begin_turn used.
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
  // Both run before registration, so a refused message or session never enters Runs.
  if (auto checked = check_message(request); !checked) return checked;
  if (auto gate = pass_session_gate(*auth, request.access_id); !gate) return gate;

  auto registered =
      register_run(runs, RunKey{request.access_id, request.workspace_id, request.chat_id, request.request_id});
  if (!registered) return fail(std::move(registered.error()));
  // Dropping the registration, on every way out from here, unregisters the run.
  const RunRegistration registration = std::move(registered->registration);
  const RunSignal signal = registered->signal;

  // Raced against the run signal, so a cancel during the access check ends the turn.
  auto store = race_run_blocking(signal, [auth, access = request.access_id, workspace = request.workspace_id] {
    return require_workspace_access(*auth, access, workspace);
  });
  if (!store) return fail(std::move(store.error()));
  std::shared_ptr<AccountStore> account = std::move(*store);

  auto files = chat_files_dir(*account, request.workspace_id, request.chat_id);
  if (!files) return fail(std::move(files.error()));
  auto records = attachment_metadata_json(*files, request.attachment_ids);
  if (!records) return fail(std::move(records.error()));
  if (auto images = check_message_images(*records); !images) return images;
  auto picked = check_picked_extensions(request.selection, *account->connection, request.workspace_id);
  if (!picked) return fail(std::move(picked.error()));
  // Last cancel check before the turn is stored; after begin_turn, every outcome goes through
  // finish_turn.
  if (auto go_on = check_run_cancelled(signal); !go_on) return go_on;

  auto begun = begin_turn(*account->connection, auth->clock, request.workspace_id, request.chat_id, request.request_id,
                          request.text, *records);
  if (!begun) return fail(std::move(begun.error()));
  if (!*begun) return send_done(channel);  // the same message again: its turn is there already
  StreamedText reply_text = new_reply_text(account, request, auth->clock);

  // From here every outcome is stored as the turn's end: a turn left running would hold
  // its chat until the account database is next opened.
  const std::string records_text = records->dump();
  // Holds the first failure of the exchange; empty means success, and turn_status_for maps it to
  // the stored status.
  std::optional<std::string> error;
  if (auto opened = open_steering(registration); !opened) {
    error = std::move(opened.error());  // without a steering list the turn cannot run
  } else if (auto session = require_session(*auth, request.access_id); !session) {
    error = std::move(session.error());
  } else if (auto process = spawn_harness(harness); !process) {
    error = std::move(process.error());
  } else {
    // message_size adds the text's bytes to the dumped records' bytes; for example, a 10-byte text
    // with 50 bytes of records gives 60.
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
    if (auto driven = drive_agent_turn(inputs); !driven) error = std::move(driven.error());
    // The exchange is over however it ended: the harness is ended and waited for.
    sidecar_wait(*process);
  }

  // Flushed on every path so that text already streamed is stored; a flush error counts only when
  // nothing failed before it.
  auto flushed = reply_text.flush();
  if (!error && !flushed) error = std::move(flushed.error());
  const std::string_view status = turn_status_for(error);
  // If storing the end fails, that failure is returned instead of the turn's own error, and no
  // "done" is sent.
  if (auto finished = finish_turn(*account->connection, auth->clock, request.workspace_id, request.chat_id,
                                  request.request_id, status, error);
      !finished) {
    return finished;
  }
  if (error) return fail(std::move(*error));
  // A session lost during the turn still turns a stored success into an error, and no "done" is
  // sent.
  if (auto session = require_session(*auth, request.access_id); !session) return fail(std::move(session.error()));
  return send_done(channel);
}

}  // namespace quarvel
