#pragma once
#include "main/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `derudav_check_update` {accessId}: fetches this platform's "latest.json" and remembers
// a newer release in `Pending`. Answers {"status":"unpublished"|"current"} or
// {"status":"available"|"ready","version":...,"notes":...}.
Result<Answer> derudav_check_update(const CommandCall& call);

}  // namespace quarvel
