/*
 * Runs the two workspace commands: workspace_request parses its arguments and hands the whole
 * relay to a blocking-pool thread, then waits for its final status, while workspace_cancel only
 * sets the flag registered under "accessId:id". Events reach the page over the channel, so each
 * answer itself is either null or an error.
 */
#include "workspace/commands.hpp"

#include "common/completion.hpp"
#include "workspace/relay.hpp"

namespace quarvel {

Result<Answer> workspace_request(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto argument = call.args().object("request");
  if (!argument) return fail(argument.error());
  auto channel = call.args().channel("channel");
  if (!channel) return fail(channel.error());
  auto request = read_workspace_request(*argument, call.command());
  if (!request) return fail(request.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto requests = call.state<Requests>();
  if (!requests) return fail(requests.error());

  auto relayed = spawn_blocking([auth = *auth, requests = *requests, access_id = std::move(*access_id),
                                 request = std::move(*request), channel = std::move(*channel)]() -> Status {
    return relay_workspace_request(*auth, *requests, access_id, request, channel);
  });
  const Status& outcome = relayed->wait();
  if (!outcome) return fail(outcome.error());
  return Json(nullptr);
}

Result<Answer> workspace_cancel(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  auto requests = call.state<Requests>();
  // workspace_request also fails without this state, so no request can be running; cancel
  // therefore answers null instead of failing, and an unknown key is ignored the same way.
  if (!requests) return Json(nullptr);
  cancel_request(**requests, request_key(*access_id, *id));
  return Json(nullptr);
}

}  // namespace quarvel
