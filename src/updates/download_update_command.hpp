#pragma once
#include "main/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `derudav_download_update` {accessId, version, progress}: downloads and verifies the
// pending release's package into `Pending`, reporting progress on the channel; null.
Result<Answer> derudav_download_update(const CommandCall& call);

}  // namespace quarvel
