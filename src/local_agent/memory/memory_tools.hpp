#pragma once
// The agent's three memory tools, memory_read, memory_write and memory_delete, on the
// memory folder of the signed-in account and the turn's workspace. They run without review;
// their errors go back to the model as the tool's result and never end the turn.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/file_ops.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "store/account_store.hpp"

namespace quarvel {

namespace memory_text {
inline constexpr std::string_view kNameMissing = "缺少记忆名称";
}  // namespace memory_text

// What a call does with its topic: memory_read, memory_write, memory_delete.
enum class MemoryAction { read, write, remove };

// One call. Of the arguments only an object's string members "name", "type",
// "description" and "content" are read (a missing "name" gives kNameMissing whatever the
// action). A read or delete in a workspace without a memory folder gives kTopicMissing and
// creates nothing; a write creates the folder before the topic's own checks.
Result<Json> run_memory_tool(const AccountStore& store, std::string_view workspace_id, MemoryAction action,
                             const Json& arguments, FileOps& ops = system_file_ops());

// The blocking task of a call in a turn: require_workspace_access (which renews a session
// that is due, so a call late in a long turn passes, and confirms that the user is still a
// member of the workspace), then the run's cancel check, once, before the work on the
// gate's store: a cancel that comes later does not interrupt a save. The session is not
// checked again after the work. Blocks the calling thread on the network.
Result<Json> memory_tool_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                              const RunSignal& run, MemoryAction action, const Json& arguments);

}  // namespace quarvel
