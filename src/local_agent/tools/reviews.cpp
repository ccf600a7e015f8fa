/*
 * Resolves a tool's review card through the tool table, then makes one review round trip: the
 * cancel check, the card, a fresh id registered with the run, the "review" event, and a raced wait
 * for the answer. Each step returns its failure at once, so a card that cannot be built registers
 * nothing and sends no event.
 */
#include "local_agent/tools/reviews.hpp"

#include "common/ids.hpp"
#include "local_agent/run/agent_events.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent/tools/tool_table.hpp"

namespace quarvel {

Result<ReviewCard> review_card(std::string_view tool_name, const Json& details) {
  const ToolEntry* tool = find_tool(tool_name);
  // A name outside the table and an entry with a null review_card both fall back to the goal
  // update card.
  if (tool != nullptr && tool->review_card != nullptr) return tool->review_card(details);
  return goal_update_card(details);
}

Result<ReviewAnswer> request_review(const RunRegistration& run, const RunSignal& signal, const Channel& channel,
                                    std::string_view tool_name, const Json& details) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  auto card = review_card(tool_name, details);
  if (!card) return fail(std::move(card.error()));
  std::string review_id = new_uuid_text();
  // Registration comes before the event goes out, so the id the page answers with is already known
  // to the run.
  auto reply = register_review(run, review_id);
  if (!reply) return fail(std::move(reply.error()));
  // The card's members are moved into the event; the card is not read again after this.
  AgentReview event{std::move(review_id), std::move(card->title), std::move(card->message), card->destructive,
                    std::move(card->questions), std::move(card->command)};
  if (auto sent = send_agent_event(channel, event); !sent) return fail(std::move(sent.error()));
  // A run that has left Runs answers nothing any more: its closed signal ends the wait.
  Raced<ReviewAnswer> answer = reply->wait(signal.cancel, run_race_deadline(signal), ClosedCancel::run_signal);
  switch (answer.outcome) {
    case RaceOutcome::cancelled:
      return fail(std::string(run_text::kStopped));
    case RaceOutcome::deadline_passed:
      return fail(std::string(run_text::kTimedOut));
    case RaceOutcome::done:
      break;
  }
  // The wait finished without a value: the run dropped the review slot before anyone answered.
  if (!answer.value) return fail(std::string(run_text::kReviewClosed));
  return std::move(*answer.value);
}

}  // namespace quarvel
