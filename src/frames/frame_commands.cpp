/*
 * Implements the two frame commands on the state that frames.hpp declares. workspace_frame checks
 * the account call, its gate and the size limit. Under the Frames lock it starts the loopback
 * server once and keeps it there, then registers the HTML under a fresh token while holding the
 * registry lock, and answers the address. workspace_release_frame takes the same two locks in the
 * same order and erases the token that follows this server's address prefix.
 */
#include "frames/commands.hpp"

#include "auth/account_command.hpp"
#include "auth/service_url.hpp"
#include "auth/session_age.hpp"
#include "common/detached_thread.hpp"
#include "common/ids.hpp"
#include "frames/preview_server.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kFrameTooLarge = "互动内容超过 2 MiB";
constexpr std::string_view kFramesBusy = "互动服务繁忙";
constexpr std::string_view kPreviewUnavailable = "无法打开互动预览";
constexpr std::string_view kPreviewAddressInvalid = "互动地址无效";
constexpr std::string_view kTooManyFrames = "请关闭部分互动后重试";

constexpr std::size_t kServerStackBytes = 512 * 1024;

std::string frame_address_prefix(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Binds the loopback listener and starts the server thread, which is never joined.
Result<FrameServer> start_preview_server(const std::shared_ptr<AuthState>& auth) {
  auto listener = LoopbackListener::open();
  if (!listener) return fail(std::string(kPreviewUnavailable));
  auto port = listener->port();
  if (!port) return fail(std::string(kPreviewAddressInvalid));
  auto registry = std::make_shared<FrameRegistry>();
  auto media = media_origin();
  // The policy is built once and moved into the thread, so the media origin seen at start holds
  // for the server's whole life.
  std::string policy = preview_content_security_policy(media ? media->origin() : std::string());
  // The thread's lambda reaches the listener through a shared pointer and moves it out into
  // serve_preview_frames, which takes it by value.
  auto shared_listener = std::make_shared<LoopbackListener>(std::move(*listener));
  auto started = spawn_detached_thread(
      [shared_listener, port = *port, registry, auth, policy = std::move(policy)] {
        serve_preview_frames(std::move(*shared_listener), port, registry, auth, policy);
      },
      kServerStackBytes);
  if (!started) return fail(std::string(kPreviewUnavailable));
  return FrameServer{std::move(registry), *port};
}

}  // namespace

Result<Answer> workspace_frame(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto html = call.args().text("html");
  if (!html) return fail(html.error());
  auto frames = call.state<Frames>();
  if (!frames) return fail(frames.error());
  const std::shared_ptr<AuthState>& auth = who->auth;
  const std::string& access_id = who->access_id;

  if (auto gate = pass_account_gate(*who); !gate) return fail(gate.error());
  if (html->size() > kMaxFrameHtmlBytes) return fail(std::string(kFrameTooLarge));

  // The Frames lock is held across the start and the registration, so two calls cannot both start
  // a server; the registry lock is taken inside it, as the lock order requires.
  auto server = (*frames)->server.lock();
  if (!server) return fail(std::string(kFramesBusy));
  std::optional<FrameServer>& running = **server;
  if (!running) {
    auto started = start_preview_server(auth);
    // Nothing is stored in running on failure, so the next call tries to start the server again.
    if (!started) return fail(started.error());
    running = std::move(*started);
  }

  auto registry = running->registry->lock();
  if (!registry) return fail(std::string(kFramesBusy));
  // An earlier session's frames go at the first registration of a new one.
  std::erase_if(**registry, [&](const auto& entry) {
    const PreviewFrame& frame = entry.second;
    // Age is measured on the account state's clock, as the server measures it when it serves, so
    // both treat a frame as gone at the same 3600 s.
    return frame.access_id != access_id || whole_seconds_since(auth->clock, frame.created) >= kFrameLifetime;
  });
  // The cap is counted after pruning: with 16 live frames of this session, a 17th fails until one
  // is released or ages out.
  if ((*registry)->size() >= kMaxPreviewFrames) return fail(std::string(kTooManyFrames));
  std::string token = new_uuid_text();
  std::string address = frame_address_prefix(running->port) + token;
  (*registry)->emplace(std::move(token), PreviewFrame{std::move(*html), access_id, auth->clock.monotonic_now()});
  return Json(std::move(address));
}

Result<Answer> workspace_release_frame(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto url = call.args().text("url");
  if (!url) return fail(url.error());
  auto frames = call.state<Frames>();
  if (!frames) return fail(frames.error());

  if (auto gate = pass_account_gate(*who); !gate) return fail(gate.error());
  auto server = (*frames)->server.lock();
  // Release answers null in every case, so the page cannot tell a dropped frame from an unknown
  // address.
  if (!server || !**server) return Json(nullptr);
  const FrameServer& running = ***server;
  const std::string prefix = frame_address_prefix(running.port);
  if (!url->starts_with(prefix)) return Json(nullptr);
  auto registry = running.registry->lock();
  if (!registry) return Json(nullptr);
  (*registry)->erase(url->substr(prefix.size()));
  return Json(nullptr);
}

}  // namespace quarvel
