#pragma once
// The four skill tools of a turn, past the executor's frame (step budget, a tool of the
// catalogue): list_skills, load_skill, create_skill and delete_skill, each given what it
// needs of the turn. Saving and deleting are shown to the user first:
//   pick (delete_skill), a tool declined earlier in the turn, the arguments' size, the
//   stored skill (delete_skill), the review card, then the run's cancel and the session,
//   and only then the statement.
// The reading tools check the pick (load_skill) and the run and session, then read.
// Blocks the calling thread on the review and the database.
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/selection.hpp"
#include "local_agent/tool_executor.hpp"
#include "store/account_store.hpp"

namespace quarvel {

struct SkillToolCall {
  std::string_view name;  // list_skills, load_skill, create_skill or delete_skill
  const Json& arguments;
  AccountConnection& connection;  // the turn's account store's
  std::string_view workspace_id;
  const std::optional<Selection>& picks;  // the message's; only its skill names count here
  ToolReviewMemory& memory;               // the turn's declines
  const ToolReview& review;
  // check_run_cancelled, then require_session; empty: nothing to check again.
  const std::function<Status()>& recheck_session;
};

bool is_skill_tool(std::string_view name);

// The tool's value, or one text for the model. Another name is "本机智能体不支持该工具".
Result<Json> run_skill_tool(const SkillToolCall& call);

}  // namespace quarvel
