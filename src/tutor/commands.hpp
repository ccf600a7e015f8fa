#pragma once
// The page's commands for the realtime tutor. All three run on the UI thread and never wait
// for the network.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `tutor_open` {accessId, id, ticket, channel}: registers the one tutor connection and starts
// its task; null at once. The channel then sees "open" (unless connecting failed), a
// "message" for each text from the tutor, at most one "error", and "closed" last.
Result<Answer> tutor_open(const CommandCall& call);

// `tutor_send` {accessId, id, data}: queues one JSON text (1 to 65,536 bytes, beginning with
// "{") for the open connection with this accessId and id; at most 16 texts wait.
Result<Answer> tutor_send(const CommandCall& call);

// `tutor_close` {accessId, id}: closes the open connection when both match. Null, always; no
// session check.
Result<Answer> tutor_close(const CommandCall& call);

}  // namespace quarvel
