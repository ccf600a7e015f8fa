#pragma once
// The steps every update command begins with.
#include <string>
#include <string_view>

#include "auth/account_command.hpp"
#include "command/command_call.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "updates/pending.hpp"

namespace quarvel {

using PendingLock = Locked<std::optional<PendingUpdate>>;

// One try: another update command holding it fails at once.
Result<PendingLock> try_take_pending(Pending& pending);

struct UpdateCommandStart {
  std::string folder_url;  // the release folder of this platform
  PendingLock entry;       // held until the command ends
};

// The opening of every update command, in order: the session gate, the release folder,
// then one try at Pending.
Result<UpdateCommandStart> begin_update_command(const CommandCall& call, std::string_view access_id,
                                                Pending& pending);

}  // namespace quarvel
