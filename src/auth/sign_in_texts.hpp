/*
 * Error texts that the sign-in, code and sign-out functions return through fail as std::string
 * copies, so each failure reads the same wherever it arises.
 */
#pragma once
// The sign-in commands' own texts, as the page shows them.
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kSignInActionUnsupported = "不支持的登录操作";
inline constexpr std::string_view kSignInBodyTooLong = "登录信息过长";
inline constexpr std::string_view kCodeRequestTooLong = "验证信息过长";
inline constexpr std::string_view kPhoneInvalid = "请输入正确的手机号";
inline constexpr std::string_view kSignOutFirst = "请先退出当前账户";
inline constexpr std::string_view kStoredSessionUnreadable = "无法读取系统保存的登录状态，请重新登录";
inline constexpr std::string_view kStoredSessionNotRemoved =
    "无法移除先前保存的登录状态，请检查系统凭据权限后再试";
inline constexpr std::string_view kSignedOutCredentialKept =
    "已退出本次登录，但系统凭据未清除，请在系统凭据管理中移除Quarvel登录状态";

}  // namespace quarvel
