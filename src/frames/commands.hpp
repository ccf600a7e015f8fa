#pragma once
// The page's commands for HTML previews in local frames.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `workspace_frame` {accessId, html}: registers the document and answers its address,
// "http://127.0.0.1:PORT/TOKEN". The first call starts the loopback server. Frames of
// another accessId and frames an hour old are dropped first; 16 live frames are the most.
Result<Answer> workspace_frame(const CommandCall& call);

// `workspace_release_frame` {accessId, url}: drops the frame that an address of this
// server names exactly. Null, also when nothing matched.
Result<Answer> workspace_release_frame(const CommandCall& call);

}  // namespace quarvel
