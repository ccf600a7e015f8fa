#pragma once
// The steps every update command begins with.
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "main/command_call.hpp"
#include "updates/pending.hpp"

namespace quarvel {

using PendingLock = Locked<std::optional<PendingUpdate>>;

// The caller's session must be signed in and fresh; the store is not kept.
Status pass_session_gate(const CommandCall& call, std::string_view access_id);

// One try: another update command holding it fails at once.
Result<PendingLock> try_take_pending(Pending& pending);

}  // namespace quarvel
