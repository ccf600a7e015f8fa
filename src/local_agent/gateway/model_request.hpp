#pragma once
// Every model call goes to the model gateway through send_model_request, over one
// process-wide client: no redirects followed, nothing ever sent twice (each request on a
// connection of its own), 8 s to connect and 180 s for the whole exchange, streamed reply
// included.
//
// A text beginning "UNKNOWN: " means the gateway may have accepted (and billed) the call; the
// call keeps its id, sent as "Idempotency-Key", whenever it is sent again.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/model_reply/model_stream.hpp"
#include "local_agent_store/turn_settings.hpp"

namespace quarvel {

inline constexpr std::string_view kChatCompletionsPath = "/derudav/agent/v1/chat/completions";
inline constexpr std::string_view kAccountHeader = "X-Quarvel-Account-Id";

inline constexpr std::string_view kModelCallIdInvalid = "模型调用编号无效";
inline constexpr std::string_view kAccountSwitched = "AUTH_REQUIRED: 账户已切换";
inline constexpr std::string_view kSessionCookieInvalid = "登录凭据无效";
inline constexpr std::string_view kModelClientUnavailable = "无法初始化模型连接";
inline constexpr std::string_view kGatewayRefusedInput = "网关拒绝了本轮模型输入，请检查资料与工具参数。";
inline constexpr std::string_view kGatewaySignInAgain = "AUTH_REQUIRED: 请重新登录Quarvel。";
inline constexpr std::string_view kGatewayQuotaExhausted = "本次模型调用的账户额度不足。";
inline constexpr std::string_view kGatewayAccountMismatch = "当前登录账户与本轮请求不一致。";
inline constexpr std::string_view kGatewayModelUnavailable = "本机对话所需的模型服务暂不可用，请稍后再发送。";
inline constexpr std::string_view kGatewayContextTooLong = "本轮上下文过长，请缩小资料范围。";
inline constexpr std::string_view kGatewayTooManyRequests = "模型网关请求过于频繁。";

inline constexpr std::chrono::seconds kModelConnectTimeout{8};
inline constexpr std::chrono::seconds kModelCallTimeout{180};

// One model call of a run.
struct ModelCall {
  std::string access_id;
  std::string workspace_id;
  std::string account_id;     // the signed-in user id the run started with
  std::string model_call_id;  // from the chat's record of model calls; a canonical version-4 UUID
  TurnSettings settings;
  // The turn's last, tool-less call: it never asks for web search, whatever the settings say.
  bool budget_mode = false;
};

// The process-wide client, built on first use; a failed build (kModelClientUnavailable) is
// kept and never tried again. Any thread.
const Result<HttpClient>& model_client();

// The account header every request to the gateway carries, added last.
void with_account_header(HttpRequest& request, std::string_view account_id);

// Sends one chat-completions request and returns the accepted streamed answer, or one error
// text: the request's own checks, the session gate's texts unchanged, the gateway's status
// texts, or kModelCallUnconfirmed for an outcome nobody can know. `body` is the harness's
// request, changed on its way.
//
// Blocks on the calling thread, which must not be a blocking-pool worker: the workspace check
// runs on the blocking pool and this call waits for it. `cancel` and `deadline` end any wait
// at once (the request, if sent, is abandoned); the caller, which raced them, names the reason.
Result<ModelStream> send_model_request(
    Json body, const ModelCall& call, std::shared_ptr<AuthState> auth, std::stop_token cancel = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace quarvel
