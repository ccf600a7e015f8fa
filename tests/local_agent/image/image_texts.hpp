#pragma once
// The texts of generate_image, written out in full: a changed character in the product must
// fail a test.
#include <string_view>

namespace quarvel::test::texts {

inline constexpr std::string_view kImageUnconfirmed = "UNKNOWN: 图片生成结果未确认，请在账户用量中核对。";
inline constexpr std::string_view kImageInputRefused = "画面描述或尺寸未通过校验";
inline constexpr std::string_view kImageSignInAgain = "AUTH_REQUIRED: 请先重新登录Quarvel";
inline constexpr std::string_view kImageQuotaExhausted = "账户额度不足，暂时无法生成图片";
inline constexpr std::string_view kImageNotAllowed = "当前账户无权生成图片";
inline constexpr std::string_view kImageNotOffered = "当前服务暂不支持本机图片生成";
inline constexpr std::string_view kImageTooFrequent = "图片生成过于频繁，请稍后再试";
inline constexpr std::string_view kImagePromptRule = "请提供 4000 字以内的画面描述";
inline constexpr std::string_view kImageSizeInvalid = "图片尺寸无效";
inline constexpr std::string_view kRunStopped = "已停止本轮对话";
inline constexpr std::string_view kRunTimedOut = "本轮对话已超时";
inline constexpr std::string_view kSessionCookieInvalid = "登录凭据无效";

}  // namespace quarvel::test::texts
