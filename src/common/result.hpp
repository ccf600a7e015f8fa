#pragma once
// Errors are values: a result holds either its value or one user-facing text.
#include <expected>
#include <string>
#include <string_view>

namespace quarvel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The session is missing, mismatched or stale: the front-end asks the user to sign in again.
inline constexpr std::string_view kAuthRequiredPrefix = "AUTH_REQUIRED: ";
// A remote or external action may or may not have taken effect.
inline constexpr std::string_view kUnknownPrefix = "UNKNOWN: ";
inline constexpr std::string_view kSignInRequired = "AUTH_REQUIRED: 请先登录Quarvel";
// A lock whose earlier holder left its scope by an exception (common/guarded.hpp).
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

inline std::string auth_required(std::string_view text) { return std::string(kAuthRequiredPrefix) + std::string(text); }
inline std::string unknown_outcome(std::string_view text) { return std::string(kUnknownPrefix) + std::string(text); }

// A text whose first eight bytes are "UNKNOWN:" marks an outcome nobody can vouch for.
inline bool is_unknown_outcome(std::string_view error) { return error.starts_with("UNKNOWN:"); }
inline bool is_auth_required(std::string_view error) { return error.starts_with(kAuthRequiredPrefix); }

}  // namespace quarvel
