#pragma once
// Reviews: a tool call that the user must confirm first (a goal written to the service, a
// terminal command, a personal skill saved or deleted, an MCP call, a schedule) or a
// question put to the user. The card goes to the page as a "review" event and the turn
// waits for local_agent_answer_review, raced against the run's cancel and deadline.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/tools/review_card.hpp"
#include "platform/channel.hpp"

namespace quarvel {

// The card of the tool's entry, read from the call's details (a missing key, or one that is
// not a string where a string is read, reads as empty). A name without a card of its own gets
// the goal update's card. Fails only when the details (run_text::kGoalFieldsInvalid) or an
// MCP call's arguments (the writer's own text) cannot be written as JSON.
Result<ReviewCard> review_card(std::string_view tool_name, const Json& details);

// Shows the tool's card and waits for the page's answer. First check_run_cancelled; then,
// raced against cancel (kStopped, also when the run has left Runs) and the deadline
// (kTimedOut): the card, a fresh review id, register_review, the "review" event
// (kChannelClosed when the page is gone: the review stays pending until the run ends), the
// answer (kReviewClosed when the run dropped the slot unanswered). Blocks the calling thread.
Result<ReviewAnswer> request_review(const RunRegistration& run, const RunSignal& signal, const Channel& channel,
                                    std::string_view tool_name, const Json& details);

}  // namespace quarvel
