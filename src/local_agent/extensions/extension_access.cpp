#include "local_agent/extensions/extension_access.hpp"

namespace quarvel {

// The account gate runs first, then the session check; the first failing check's error is
// returned.
Status extension_access_check(const AccountCall& who) {
  if (auto store = pass_account_gate(who); !store) return fail(std::move(store.error()));
  return check_session_again(who);
}

}  // namespace quarvel
