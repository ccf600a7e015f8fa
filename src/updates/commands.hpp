#pragma once
// The page's commands for self-updates.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `derudav_update_info` {accessId}: {"store":false,"target":...,"version":...} for a signed-in caller.
Result<Answer> derudav_update_info(const CommandCall& call);

// `derudav_check_update` {accessId}: fetches this platform's "latest.json" and remembers
// a newer release in `Pending`. Answers {"status":"unpublished"|"current"} or
// {"status":"available"|"ready","version":...,"notes":...}.
Result<Answer> derudav_check_update(const CommandCall& call);

// `derudav_download_update` {accessId, version, progress}: downloads and verifies the
// pending release's package into `Pending`, reporting progress on the channel; null.
Result<Answer> derudav_download_update(const CommandCall& call);

// `derudav_apply_update` {accessId, version}: starts the downloaded installer with the
// install switch and this process's arguments, then ends the process with exit code 0
// (no exit steps). Answers only when the installation fails; the package stays pending.
Result<Answer> derudav_apply_update(const CommandCall& call);

}  // namespace quarvel
