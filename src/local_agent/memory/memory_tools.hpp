#pragma once
// The agent's three memory tools, memory_read, memory_write and memory_delete, on the
// memory folder of the signed-in account and the turn's workspace. They run without review;
// their errors go back to the model as the tool's result and never end the turn.
#include <functional>
#include <string_view>

#include "common/file_ops.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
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

// The blocking task of a call in a turn: recheck_session (the run's cancel check, then the
// session's), once, before the work: a cancel that comes later does not interrupt a save.
// The session is not checked again after the work.
Result<Json> memory_tool_task(const AccountStore& store, std::string_view workspace_id,
                              const std::function<Status()>& recheck_session, MemoryAction action,
                              const Json& arguments);

}  // namespace quarvel
