#pragma once
// One blocking call of the account service: the session cookie and an optional JSON
// body out, at most 512 KiB of JSON back, every failure one sentence.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kServiceReplyLimit = 524'288;

inline constexpr std::string_view kServicePathInvalid = "接口地址无效";
inline constexpr std::string_view kServiceUnreachable = "无法连接Quarvel服务，请检查网络后重试";
inline constexpr std::string_view kServiceReplyInterrupted = "服务响应中断，请重试";
inline constexpr std::string_view kServiceReplyTooLarge = "服务响应超过限制";
inline constexpr std::string_view kServiceReplyMalformed = "服务返回格式异常";

enum class ServiceMethod { get, post };

struct ServiceReply {
  Json value;
  std::optional<std::string> cookie;  // a new "sessionId=..." the service set; only on 2xx
};

// Resolves `path` against the service base and sends it on the shared client with its own
// time-out (connecting, sending and reading all within it). A 2xx reply gives its JSON and
// any new session cookie; 401 gives "AUTH_REQUIRED: " and the service's message; any other
// status the message alone. Nothing is retried. Blocks: call it on the blocking pool.
Result<ServiceReply> service_request(const AuthState& auth, ServiceMethod method, std::string_view path,
                                     const std::optional<Json>& body, const std::optional<std::string>& cookie,
                                     std::chrono::seconds timeout);

}  // namespace quarvel
