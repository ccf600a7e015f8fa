#pragma once
// Completes the content security policy for an HTML page served from the
// embedded front-end: the build's script hashes join "script-src", and every
// inline script or style that the page marks with a nonce placeholder gets a
// fresh nonce of its own, in the page and in the policy.
//
// Marking convention: <script nonce="__QUARVEL_SCRIPT_NONCE__"> and
// <style nonce="__QUARVEL_STYLE_NONCE__">. Each occurrence is replaced by a
// different nonce, added as 'nonce-...' to "script-src" or "style-src".
// A directive that holds 'unsafe-inline' (inline styles in every policy,
// scripts in the development policy) gets no hashes or nonces, since these
// would switch 'unsafe-inline' off.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kScriptNoncePlaceholder = "__QUARVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUARVEL_STYLE_NONCE__";

// 128 random bits as 32 lowercase hex digits.
Result<std::string> random_nonce();

using NonceSource = std::function<Result<std::string>()>;

struct CompletedPage {
  std::string html;    // placeholders replaced
  std::string policy;  // for the Content-Security-Policy header
};

Result<CompletedPage> complete_page_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                                           std::string html, const NonceSource& next_nonce = random_nonce);

}  // namespace quarvel
