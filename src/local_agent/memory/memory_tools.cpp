/*
 * Turns one memory tool call into a read, save or delete on the workspace's memory folder.
 * run_memory_tool takes the string arguments, opens the folder (asking to create it only for a
 * write) and hands the call to the topic reader or to the writers. memory_tool_task first passes
 * the workspace access gate and the run's cancel check, then runs the same call on the store the
 * gate returned.
 */
#include "local_agent/memory/memory_tools.hpp"

#include <string>
#include <utility>

#include "auth/require_workspace_access.hpp"
#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_writes.hpp"

namespace quarvel {
namespace {

// The string member of the object, or nothing.
std::optional<std::string> text_member(const Json& arguments, const char* key) {
  // Arguments that are not an object, such as null or an array, give nothing, so such a call fails
  // as a missing name.
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  // A member of another JSON type, such as "name": 42, counts as missing and is not converted.
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Result<Json> run_memory_tool(const AccountStore& store, std::string_view workspace_id, MemoryAction action,
                             const Json& arguments, FileOps& ops) {
  const std::optional<std::string> name = text_member(arguments, "name");
  if (!name) return fail(std::string(memory_text::kNameMissing));

  const bool writing = action == MemoryAction::write;
  auto folder = memory_dir(store.account_dir, workspace_id, /*create=*/writing);
  if (!folder) return fail(folder.error());
  // A folder that succeeded but holds nothing means there is no memory folder; the read, or the
  // delete that follows, then reports the topic as missing.
  if (!*folder) return fail(std::string(memory_text::kTopicMissing));
  if (writing) {
    // Absent "type", "description" or "content" arrive as empty strings, so save_memory_topic's
    // own checks reject them.
    return save_memory_topic(**folder, *name, text_member(arguments, "type").value_or(""),
                             text_member(arguments, "description").value_or(""),
                             text_member(arguments, "content").value_or(""), ops);
  }
  if (action == MemoryAction::remove) return delete_memory_topic(**folder, *name, ops);
  // Any action other than write or remove reads.
  auto topic = read_memory_topic(**folder, *name);
  if (!topic) return fail(topic.error());
  if (!*topic) return fail(std::string(memory_text::kTopicMissing));
  return memory_topic_json(**topic, /*with_content=*/true);
}

Result<Json> memory_tool_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                              const RunSignal& run, MemoryAction action, const Json& arguments) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  // The access check runs before the cancel check, so a cancelled run still fails on a lost
  // session first.
  if (Status go_on = check_run_cancelled(run); !go_on) return fail(std::move(go_on.error()));
  return run_memory_tool(**store, workspace_id, action, arguments);
}

}  // namespace quarvel
