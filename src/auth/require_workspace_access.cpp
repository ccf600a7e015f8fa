/*
 * Gates workspace commands in a fixed order: renew the session when due, require a fresh session,
 * check the id's shape, then confirm membership with the account service. The request is skipped
 * when the account store's cached check is for the same id and younger than kMembershipCachedFor.
 * The cache holds one workspace, so switching between two ids requests every time. The session is
 * read again at the end because the request can take seconds, and the session may have ended
 * meanwhile.
 */
#include "auth/require_workspace_access.hpp"

#include <algorithm>

#include "auth/renew_access.hpp"
#include "auth/require_session.hpp"
#include "auth/service_request.hpp"
#include "auth/session_age.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxWorkspaceIdBytes = 128;
constexpr auto kMembershipTimeout = std::chrono::seconds(12);

// False for a non-object, a missing key, or a value that is not a string equal to expected, so a
// missing status never passes as ACTIVE.
bool is_text(const Json& object, const char* key, std::string_view expected) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// The workspace (data.status) and the membership (data.membership.status) must both be ACTIVE, and
// data.id must echo the requested id.
bool confirms_membership(const Json& reply, std::string_view workspace_id) {
  if (!reply.is_object()) return false;
  auto success = reply.find("success");
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  auto membership = data->find("membership");
  return is_text(*data, "id", workspace_id) && is_text(*data, "status", "ACTIVE") && membership != data->end() &&
         is_text(*membership, "status", "ACTIVE");
}

}  // namespace

bool is_service_workspace_id(std::string_view workspace_id) {
  // The id is pasted into the request path unescaped, so only letters, digits, "-" and "_" are
  // allowed: "ws_01-A" passes, while "a/b" and "" fail.
  if (workspace_id.empty() || workspace_id.size() > kMaxWorkspaceIdBytes) return false;
  return std::ranges::all_of(workspace_id, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::shared_ptr<AccountStore>> require_workspace_access(AuthState& auth, std::string_view access_id,
                                                               std::string_view workspace_id) {
  if (auto renewed = renew_access(auth, access_id); !renewed) return fail(renewed.error());
  auto store = require_session(auth, access_id);
  if (!store) return store;
  if (!is_service_workspace_id(workspace_id)) return fail(std::string(kWorkspaceIdInvalid));

  auto cache = (*store)->workspace_check.lock();
  if (!cache) return fail(std::string(kWorkspaceCheckFailed));
  std::optional<WorkspaceCheck>& last = **cache;
  const bool cached = last && last->workspace_id == workspace_id &&
                      whole_seconds_since(auth.clock, last->checked_at) < kMembershipCachedFor;
  if (!cached) {
    // The old entry is dropped before the request, so a failed check leaves nothing cached and the
    // next call asks again.
    last.reset();
    auto cookie = session_cookie(auth, access_id);
    if (!cookie) return fail(cookie.error());
    // A fresh session without a cookie cannot be shown to the service, so it reads as signed out.
    if (!*cookie) return fail(std::string(kSignInRequired));
    auto reply = service_request(auth, ServiceMethod::get, "/workspaces/" + std::string(workspace_id), std::nullopt,
                                 *cookie, kMembershipTimeout);
    if (!reply) return fail(reply.error());
    if (!confirms_membership(reply->value, workspace_id)) return fail(std::string(kWorkspaceNotAccessible));
    // checked_at is taken after the reply arrives, so the 30 s window starts at the answer, not at
    // the request.
    last = WorkspaceCheck{std::string(workspace_id), auth.clock.monotonic_now()};
  }
  return require_session(auth, access_id);
}

}  // namespace quarvel
