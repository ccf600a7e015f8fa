#pragma once
// Reading a chat's delegated jobs (local_agent_jobs): the list the agent sees in its system
// text and through job_list.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// At most this many jobs are listed, the most recently changed first.
inline constexpr int kMaxListedJobs = 48;

// {"jobs": [{"id", "label", "status"}, ...], "summary": "共 N 个子任务"}, N the number listed.
// Blocking: takes the connection's lock for the one query. Errors: the poisoned lock's
// text or SQLite's own.
Result<Json> list_jobs(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id);

}  // namespace quarvel
