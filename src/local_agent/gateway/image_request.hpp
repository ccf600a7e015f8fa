#pragma once
// One picture from the model gateway: POST "/derudav/agent/v1/images" with the prompt and
// size, keyed by the tool call's operation id, answered with a PNG in Base64.
//
// Once the request may have reached the gateway, every outcome that leaves open whether a
// picture was drawn (and billed) is kImageUnconfirmed, never an ordinary failure.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kImagesPath = "/derudav/agent/v1/images";
// The largest reply body read, of any status.
inline constexpr std::size_t kMaxImageReplyBytes = 33'554'432;

inline constexpr std::string_view kImageUnconfirmed = "UNKNOWN: 图片生成结果未确认，请在账户用量中核对。";
inline constexpr std::string_view kImageInputRefused = "画面描述或尺寸未通过校验";
inline constexpr std::string_view kImageSignInAgain = "AUTH_REQUIRED: 请先重新登录Quarvel";
inline constexpr std::string_view kImageQuotaExhausted = "账户额度不足，暂时无法生成图片";
inline constexpr std::string_view kImageNotAllowed = "当前账户无权生成图片";
inline constexpr std::string_view kImageNotOffered = "当前服务暂不支持本机图片生成";
inline constexpr std::string_view kImageTooFrequent = "图片生成过于频繁，请稍后再试";

// The PNG bytes the gateway drew for the arguments' "prompt" and "size" (checked again here),
// or one text: the session gate's, "AUTH_REQUIRED: 请先登录Quarvel" without a cookie,
// kSessionCookieInvalid, the client's or the address's before anything is sent; the status
// texts above; a 12 to 600-byte "message" beginning "图片生成" of another status; else
// kImageUnconfirmed (a send that failed, a body over 32 MiB or unreadable, a session that
// lapsed while the picture arrived, anything but JSON with a canonical Base64 PNG).
//
// Blocks on the calling thread. `cancel` and `deadline` end the exchange at once (the
// request, if sent, is abandoned); the caller, which races them, names the reason.
Result<std::string> request_image(
    AuthState& auth, std::string_view access_id, std::string_view operation_id, const Json& arguments,
    std::stop_token cancel = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace quarvel
