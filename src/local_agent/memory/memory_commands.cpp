#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "common/text.hpp"
#include "local_agent/memory/commands.hpp"
#include "local_agent/memory/memory_command_job.hpp"
#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_tools.hpp"
#include "local_agent/memory/memory_topics.hpp"

namespace quarvel {
namespace {

Json list_memory(const MemoryFolder& folder, const std::vector<MemoryTopic>& topics) {
  Json listed = Json::array();
  for (const MemoryTopic& topic : topics) listed.push_back(memory_topic_json(topic, /*with_content=*/false));
  return Json{{"directory", to_valid_utf8(folder.path.string())}, {"topics", std::move(listed)}};
}

// The workspace a command acts in, and who asks.
struct MemoryCall {
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  std::string workspace_id;
};

Result<MemoryCall> memory_call(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return MemoryCall{std::move(*auth), std::move(*access_id), std::move(*workspace_id)};
}

// Runs the work in the frame as one job of the blocking pool and answers with its outcome.
Result<Answer> run_memory_command(MemoryCall memory, MemoryWork work) {
  auto handle = spawn_blocking([memory = std::move(memory), work = std::move(work)]() -> Result<Json> {
    return memory_command_job(*memory.auth, memory.access_id, memory.workspace_id, work);
  });
  const Result<Json>& outcome = handle->wait();
  if (!outcome) return fail(outcome.error());
  return Answer(*outcome);
}

// A command that runs one memory tool with the page's arguments as the tool's: the given
// keys, each a required text, under the tool's names for them.
Result<Answer> run_as_tool(const CommandCall& call, std::string_view tool_name,
                           std::initializer_list<std::pair<const char*, const char*>> keys) {
  auto memory = memory_call(call);
  if (!memory) return fail(memory.error());
  Json arguments = Json::object();
  for (const auto& [page_key, tool_key] : keys) {
    auto value = call.args().text(page_key);
    if (!value) return fail(value.error());
    arguments[tool_key] = std::move(*value);
  }
  return run_memory_command(std::move(*memory), [tool = std::string(tool_name), arguments = std::move(arguments)](
                                                    const AccountStore& store, std::string_view workspace_id) {
    return run_memory_tool(store, workspace_id, tool, arguments);
  });
}

}  // namespace

Result<Json> memory_command_job(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                                const MemoryWork& work) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(store.error());
  Result<Json> result = work(**store, workspace_id);
  if (!result) return result;
  if (auto again = require_session(auth, access_id); !again) return fail(again.error());
  return result;
}

Result<Answer> local_agent_memory_list(const CommandCall& call) {
  auto memory = memory_call(call);
  if (!memory) return fail(memory.error());
  return run_memory_command(std::move(*memory), [](const AccountStore& store,
                                                   std::string_view workspace_id) -> Result<Json> {
    auto folder = memory_dir(store.account_dir, workspace_id, /*create=*/false);
    if (!folder) return fail(folder.error());
    if (!*folder) return Json{{"directory", nullptr}, {"topics", Json::array()}};
    auto topics = list_memory_topics(**folder);
    if (!topics) return fail(topics.error());
    return list_memory(**folder, *topics);
  });
}

Result<Answer> local_agent_memory_read(const CommandCall& call) {
  return run_as_tool(call, "memory_read", {{"name", "name"}});
}

Result<Answer> local_agent_memory_save(const CommandCall& call) {
  return run_as_tool(call, "memory_write",
                     {{"name", "name"}, {"kind", "type"}, {"description", "description"}, {"content", "content"}});
}

Result<Answer> local_agent_memory_delete(const CommandCall& call) {
  return run_as_tool(call, "memory_delete", {{"name", "name"}});
}

}  // namespace quarvel
