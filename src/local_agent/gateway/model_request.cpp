/*
 * Sends one streamed chat-completions call to the model gateway through a single lazily built
 * client. send_model_request checks, in order, the call id, the request body, the workspace gate
 * on the blocking pool, the account match, the service address and the cookie. It then sends with
 * the call id as the idempotency key and accepts only a 200 event stream. Failures before the send
 * are ordinary texts; a failed open or an unexpected reply becomes the unconfirmed-call text.
 */
#include "local_agent/gateway/model_request.hpp"

#include <algorithm>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "auth/service_url.hpp"
#include "common/completion.hpp"
#include "common/ids.hpp"
#include "common/race.hpp"
#include "local_agent/gateway/request_body.hpp"

namespace quarvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool is_event_stream(const HttpHeaders& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  // Any byte other than tab or printable ASCII rejects the header outright.
  if (!std::ranges::all_of(*value, [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); })) return false;
  // Parameters after the first ';' are dropped, so "Text/Event-Stream; charset=utf-8" matches.
  std::string_view media = value->substr(0, value->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return equal_ignoring_ascii_case(media, "text/event-stream");
}

std::optional<std::string_view> status_text(int status) {
  switch (status) {
    case 400:
    case 415:
    case 422:
      return kGatewayRefusedInput;
    case 401:
      return kGatewaySignInAgain;
    case 402:
      return kGatewayQuotaExhausted;
    case 403:
      return kGatewayAccountMismatch;
    case 404:
      return kGatewayModelUnavailable;
    case 413:
      return kGatewayContextTooLong;
    case 429:
      return kGatewayTooManyRequests;
    default:
      return std::nullopt;
  }
}

// The workspace gate's own answer, kept apart from a lost blocking task.
struct WorkspaceGate {
  Result<std::shared_ptr<AccountStore>> store;
};

Result<std::shared_ptr<AccountStore>> check_workspace(const std::shared_ptr<AuthState>& auth, const ModelCall& call,
                                                      const std::stop_token& cancel, SteadyClock::time_point deadline) {
  // The auth pointer and the ids are captured by value, so the task keeps them even if this call
  // returns first.
  auto gate = spawn_blocking([auth, access_id = call.access_id, workspace_id = call.workspace_id] {
    return WorkspaceGate{require_workspace_access(*auth, access_id, workspace_id)};
  });
  // Any outcome but done, or a task with no value, becomes kWorkspaceCheckFailed; a finished
  // gate's own error is returned as it stands.
  auto raced = race(cancel, deadline, *gate, ClosedCancel::counts_as_cancel);
  if (raced.outcome != RaceOutcome::done || !raced.value->has_value()) {
    return fail(std::string(kWorkspaceCheckFailed));
  }
  return std::move((*raced.value)->store);
}

Result<HttpClient> build_model_client() {
  HttpClientOptions options;
  options.connect_timeout = kModelConnectTimeout;
  options.request_timeout = kModelCallTimeout;
  options.follow_redirects = false;
  options.reuse_connections = false;  // a model call is sent once, never again by libcurl
  auto client = HttpClient::create(with_derudav_user_agent(std::move(options)));
  if (!client) return fail(std::string(kModelClientUnavailable));
  return client;
}

}  // namespace

const Result<HttpClient>& model_client() {
  static const Result<HttpClient> client = build_model_client();
  return client;
}

void with_account_header(HttpRequest& request, std::string_view account_id) {
  request.headers.emplace_back(std::string(kAccountHeader), std::string(account_id));
}

Result<ModelStream> send_model_request(Json body, const ModelCall& call, std::shared_ptr<AuthState> auth,
                                       std::stop_token cancel, SteadyClock::time_point deadline) {
  // The id goes out as the Idempotency-Key, so it must be a canonical version-4 UUID before
  // anything else runs.
  if (!is_canonical_uuid_v4(call.model_call_id)) return fail(std::string(kModelCallIdInvalid));
  const bool web_search = call.settings.web_search_enabled && !call.budget_mode;
  auto encoded = prepare_model_request_body(body, call.settings, web_search);
  if (!encoded) return fail(encoded.error());

  auto store = check_workspace(auth, call, cancel, deadline);
  if (!store) return fail(store.error());
  // The workspace gate's user must still be the account the run started with.
  if ((*store)->user_id != call.account_id) return fail(std::string(kAccountSwitched));

  auto url = service_url(*auth, kChatCompletionsPath, ServiceOrigin::model_gateway);
  if (!url) return fail(url.error());

  auto cookie = session_cookie(*auth, call.access_id);
  if (!cookie) return fail(cookie.error());
  // No cookie means the user is not signed in, so the call fails with kSignInRequired before
  // anything is sent.
  if (!*cookie) return fail(std::string(kSignInRequired));
  if (!is_header_field_value(**cookie)) return fail(std::string(kSessionCookieInvalid));

  const Result<HttpClient>& client = model_client();
  if (!client) return fail(client.error());

  // The cookie is a secret: this request is never logged.
  HttpRequest request("POST", std::move(*url));
  request.headers = {{"Cookie", std::move(**cookie)},
                     {"Accept", "text/event-stream"},
                     {"Content-Type", "application/json"},
                     {"Idempotency-Key", call.model_call_id}};
  with_account_header(request, (*store)->user_id);
  request.body = std::move(*encoded);
  // The whole exchange ends by the caller's deadline too.
  const auto now = SteadyClock::now();
  // With 30 s left, the request times out at 30,000 ms instead of 180 s; with the deadline already
  // past, it times out at 0 ms.
  if (deadline < now + kModelCallTimeout) {
    request.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, SteadyClock::duration{}));
  }

  auto opened = client->open(std::move(request), cancel);
  // An open that fails may still have reached the gateway, so it is unconfirmed.
  if (!opened) return fail(unconfirmed_call_text());
  // Known statuses map to fixed texts before the 200 check; any other status, or a reply that is
  // not text/event-stream, is unconfirmed.
  if (auto text = status_text(opened->status())) return fail(std::string(*text));
  if (opened->status() != 200 || !is_event_stream(opened->headers())) return fail(unconfirmed_call_text());
  return ModelStream(std::move(*opened), call.access_id, std::move(auth));
}

}  // namespace quarvel
