/*
 * Runs one tool entry, found by name, with the context a turn supplies. TurnOfCall carries the
 * sign-in, access id, account store, workspace, chat and operation id. call_in_turn builds a
 * ToolExecution from these and the caller's run signal. Picks, visible files and review memory are
 * left empty. The session re-check first asks whether the run was cancelled, and only then
 * requires a session.
 */
#pragma once
// One tool call as a turn lends it to the tool's entry: the turn's sign-in, store, workspace,
// chat and run, and the turn's own re-check (its cancel, then require_session).
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "auth/require_session.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/tools/tool_entry.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "store/account_store.hpp"

namespace quarvel::test {

struct TurnOfCall {
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  std::shared_ptr<AccountStore> store;
  std::string workspace_id;
  std::string chat_id;
  // Default operation id for every call made through this turn; a test may set its own.
  std::string operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11";
};

inline Result<Json> call_in_turn(const TurnOfCall& turn, std::string_view tool, const Json& arguments,
                                 const RunSignal& run) {
  // An unknown tool name fails with "no entry for " and the name, and nothing is run.
  const ToolEntry* entry = find_tool(tool);
  if (entry == nullptr) return fail("no entry for " + std::string(tool));
  // These locals live only for the duration of this call; the execution is built over them and
  // handed to the entry's run.
  const std::optional<Selection> picks;
  const std::set<std::string, std::less<>> visible;
  ToolReviewMemory memory;
  return entry->run(ToolExecution{.name = tool,
                                  .arguments = arguments,
                                  .operation_id = turn.operation_id,
                                  .picks = picks,
                                  .run = run,
                                  .tool_steps = 1,
                                  .visible_file_ids = visible,
                                  .memory = memory,
                                  .review = {},
                                  .recheck_session =
                                      [&turn, &run]() -> Status {
                                    // Cancellation is checked first, so a cancelled run reports
                                    // its own status and never a session failure.
                                    if (Status open = check_run_cancelled(run); !open) return open;
                                    if (auto session = require_session(*turn.auth, turn.access_id); !session) {
                                      // require_session's error text is passed on unchanged as the
                                      // failure.
                                      return fail(std::move(session.error()));
                                    }
                                    return {};
                                  },
                                  .sandbox = {},
                                  .store = turn.store,
                                  .workspace_id = turn.workspace_id,
                                  .chat_id = turn.chat_id,
                                  .auth = turn.auth,
                                  .access_id = turn.access_id});
}

}  // namespace quarvel::test
