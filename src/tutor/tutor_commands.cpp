/*
 * Handles the page's tutor commands around a single connection slot in TutorSockets. tutor_open
 * checks the session and credentials, builds the request, claims the slot with a new mailbox and
 * posts tutor_socket_task to the async pool. That task runs the connection, frees the slot and
 * reports how it ended on the page's channel. tutor_send queues texts in the slot's mailbox once
 * accessId and id match, and tutor_close hands both to close_tutor_socket. The slot lock is held
 * only while the slot is read or changed, never while the connection runs.
 */
#include "tutor/commands.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "auth/account_command.hpp"
#include "auth/require_session.hpp"
#include "common/ids.hpp"
#include "common/task_pool.hpp"
#include "tutor/tutor_connection.hpp"
#include "tutor/tutor_request.hpp"
#include "tutor/tutor_sockets.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kCredentialsInvalid = "导师连接凭证无效";
constexpr std::string_view kSocketsBusy = "连接繁忙";
constexpr std::string_view kAlreadyOpen = "已有导师连接，请先结束或暂停当前练习";
constexpr std::string_view kConnectFailed = "无法连接导师，请重新打开练习";
constexpr std::string_view kDataInvalid = "语音数据无效";
constexpr std::string_view kQueueBusy = "连接繁忙，请重新连接导师";
constexpr std::string_view kNotOpen = "导师连接已关闭";

constexpr std::size_t kMaxSendBytes = 65'536;

// Sends one tutor event on the page's channel; false when the channel refused it.
bool serialize_tutor_event(const Channel& channel, std::string_view type,
                           std::pair<std::string_view, const std::string*> field = {}) {
  Json event{{"type", type}};
  // With no field pointer, the event carries only "type".
  if (field.second != nullptr) event[std::string(field.first)] = *field.second;
  return channel.send(event).has_value();
}

// The shared pointers keep the auth state, sockets and mailbox alive on the pool thread after the
// command has returned.
struct TutorTask {
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<TutorSockets> sockets;
  std::shared_ptr<TutorMailbox> mailbox;
  TutorRequest request;
  std::string access_id;
  std::string id;
  Channel channel;
};

// Runs the connection, then clears its own slot entry (a newer connection stays, whatever
// its ids) and reports how it ended.
void tutor_socket_task(const TutorTask& task) {
  // The hooks capture task by reference; this holds because run_tutor_socket returns before
  // tutor_socket_task does.
  const TutorConnectionHooks hooks{
      .check_session = [&]() -> Status {
        if (auto session = require_session(*task.auth, task.access_id); !session) return fail(session.error());
        return {};
      },
      .report = [&](const std::string* message) {
        return message != nullptr ? serialize_tutor_event(task.channel, "message", {"data", message})
                                  : serialize_tutor_event(task.channel, "open");
      },
  };
  const Status outcome = run_tutor_socket(task.request, task.sockets->limits, *task.mailbox, hooks);
  // The slot is freed before the final events, so by the time the page sees "closed", a new
  // tutor_open can claim it.
  release_tutor_socket(*task.sockets, *task.mailbox);
  // Channel send results are ignored here; the page may already be gone.
  if (!outcome) (void)serialize_tutor_event(task.channel, "error", {"message", &outcome.error()});
  (void)serialize_tutor_event(task.channel, "closed");
}

Status open_tutor_socket(TutorTask task, std::string_view ticket) {
  if (auto session = require_session(*task.auth, task.access_id); !session) return fail(session.error());
  // The id must parse as a UUID and the ticket must pass is_tutor_ticket.
  if (!parses_as_uuid(task.id) || !is_tutor_ticket(ticket)) return fail(std::string(kCredentialsInvalid));
  auto cookie = session_cookie(*task.auth, task.access_id);
  if (!cookie) return fail(cookie.error());
  // A session without a cookie fails as not signed in.
  if (!*cookie) return fail(std::string(kSignInRequired));
  auto request = tutor_request(*task.auth, **cookie, ticket);
  if (!request) return fail(request.error());
  task.request = std::move(*request);
  task.mailbox = std::make_shared<TutorMailbox>();
  {
    auto slot = task.sockets->slot.lock();
    if (!slot) return fail(std::string(kSocketsBusy));
    // Any occupied slot refuses, whatever its ids, so only one connection exists at a time.
    if (**slot) return fail(std::string(kAlreadyOpen));
    (*slot)->emplace(task.id, task.access_id, task.mailbox);
  }
  // Copies are kept because task moves into the posted lambda; if posting fails, they free the
  // slot just claimed.
  auto sockets = task.sockets;
  auto mailbox = task.mailbox;
  if (!async_pool().post([task = std::move(task)] { tutor_socket_task(task); })) {
    release_tutor_socket(*sockets, *mailbox);
    return fail(std::string(kConnectFailed));
  }
  return {};
}

}  // namespace

Result<Answer> tutor_open(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  auto ticket = call.args().text("ticket");
  if (!ticket) return fail(ticket.error());
  auto channel = call.args().channel("channel");
  if (!channel) return fail(channel.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto sockets = call.state<TutorSockets>();
  if (!sockets) return fail(sockets.error());

  // The mailbox and request stay empty until open_tutor_socket fills them.
  TutorTask task{*auth, *sockets, nullptr, {}, std::move(*access_id), std::move(*id), std::move(*channel)};
  if (auto opened = open_tutor_socket(std::move(task), *ticket); !opened) return fail(opened.error());
  return Json(nullptr);
}

Result<Answer> tutor_send(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  auto data = call.args().text("data");
  if (!data) return fail(data.error());
  auto sockets = call.state<TutorSockets>();
  if (!sockets) return fail(sockets.error());
  const std::string& access_id = who->access_id;

  if (auto session = pass_account_gate(*who); !session) return fail(session.error());
  // The data must be 1 to 65,536 bytes long and start with "{": a 70,000-byte text or one starting
  // with "[" fails with kDataInvalid.
  if (data->empty() || data->size() > kMaxSendBytes || data->front() != '{') return fail(std::string(kDataInvalid));
  auto slot = (*sockets)->slot.lock();
  if (!slot) return fail(std::string(kSocketsBusy));
  // An empty slot, or one held under another accessId or id, reads as closed.
  if (!**slot || !(**slot)->matches(access_id, *id)) return fail(std::string(kNotOpen));
  // try_send refuses when the mailbox queue is full, and the page is asked to reconnect.
  if (!(**slot)->try_send(std::move(*data))) return fail(std::string(kQueueBusy));
  return Json(nullptr);
}

Result<Answer> tutor_close(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  // Missing TutorSockets state is skipped silently, and the answer is null either way.
  if (auto sockets = call.state<TutorSockets>()) close_tutor_socket(**sockets, *access_id, *id);
  return Json(nullptr);
}

}  // namespace quarvel
