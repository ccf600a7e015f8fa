#pragma once
// The page's commands of the agent run loop. local_agent_send runs as a task and returns
// when its turn has ended; steer, cancel and answer run on the UI thread and only touch
// the run registry (and, for a steer, one row of the account database). Each passes the
// session gate with its accessId before it touches anything of the account, and answers
// null or one error text.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

Result<Answer> local_agent_send(const CommandCall& call);
Result<Answer> local_agent_steer(const CommandCall& call);
Result<Answer> local_agent_cancel(const CommandCall& call);
Result<Answer> local_agent_answer_review(const CommandCall& call);

}  // namespace quarvel
