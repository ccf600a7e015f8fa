#pragma once
// The gate of commands that act on one of the user's cloud workspaces.
#include <chrono>
#include <memory>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kWorkspaceIdInvalid = "工作空间无效";
inline constexpr std::string_view kWorkspaceCheckFailed = "工作空间校验失败";
inline constexpr std::string_view kWorkspaceNotAccessible = "你暂时无法访问这个工作空间";
// A confirmed membership is trusted for this long.
inline constexpr std::chrono::seconds kMembershipCachedFor{30};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_service_workspace_id(std::string_view workspace_id);

// Renews the session when due, passes require_session, then confirms that the user is an
// active member of an active workspace: GET "/workspaces/{id}", cached for 30 s per user.
// The cache lock is held across the request, so concurrent checks make one request.
// Blocks on the network: call it on the blocking pool.
Result<std::shared_ptr<AccountStore>> require_workspace_access(AuthState& auth, std::string_view access_id,
                                                               std::string_view workspace_id);

}  // namespace quarvel
