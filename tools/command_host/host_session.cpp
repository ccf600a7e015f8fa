/*
 * Handles the testSession line: it checks accessId, then puts a test-user account store for it,
 * marked verified now, into Core's session slot.
 */
#include "host_session.hpp"

#include <chrono>
#include <mutex>

#include "main/core.hpp"

namespace quarvel::host {

ReplyOutcome install_test_session(AppHandle& app, const Json& request) {
  auto access_id = request.find("accessId");
  if (access_id == request.end() || !access_id->is_string()) return Rejection{Json("\"accessId\" must be a string")};
  auto core = app.state<Core>();
  if (!core) return Rejection{Json("no Core")};
  // Both writes happen under slot_mutex, so readers holding it see them together.
  std::lock_guard lock(core->auth->slot_mutex);
  core->auth->slot.store = std::make_shared<AccountStore>(AccountStore{access_id->get<std::string>(), "test-user"});
  core->auth->slot.verified_at = std::chrono::steady_clock::now();
  return Answer(Json(nullptr));
}

}  // namespace quarvel::host
