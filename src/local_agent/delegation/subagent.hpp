#pragma once
// One read-only sub-agent: a conversation of its own in a harness of its own, whose model
// calls use the three request ids its job reserved in the parent turn, and whose tools only
// read what the parent turn may read. Nothing of it reaches the page; its answer becomes the
// job's result.
#include <array>
#include <optional>
#include <stop_token>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/delegation/delegation.hpp"
#include "local_agent_store/jobs.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxSubagentAnswerChars = 16'000;

// One sub-agent as its job runs it.
struct SubagentJob {
  DelegationContext context;
  Json messages;                             // the start message's list
  std::array<std::string, kJobModelCalls> request_ids;  // used in this order
};

// The sub-agent's messages: the read-only prompt (with the readable file ids, and for a fork
// the parent excerpt), for a follow-up the earlier prompt and answer, then the task.
Json subagent_messages(const DelegationContext& context, DelegationTool tool, const std::optional<JobRow>& earlier,
                       std::string_view task);

// Serves the sub-agent's harness until it gives its answer (at most 16,000 characters) or
// stops with an error text. `stop` ends every wait at once (the caller then ignores the
// result). The harness ends and its run folder goes, however the loop ends.
Result<std::string> run_subagent(const SubagentJob& job, std::stop_token stop);

}  // namespace quarvel
