/*
 * Implements the page's memory commands over the account gate and run_account_command. The listing
 * opens the workspace's memory folder without creating it and lists its topics without content.
 * Reading, saving and deleting copy the page's text arguments into a tool argument object,
 * renaming keys where the tool's names differ, and hand it to run_memory_tool, so the page and the
 * agent share one code path for those actions.
 */
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/account_command.hpp"
#include "common/text.hpp"
#include "local_agent/memory/commands.hpp"
#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_tools.hpp"
#include "local_agent/memory/memory_topics.hpp"

namespace quarvel {
namespace {

Json list_memory(const MemoryFolder& folder, const std::vector<MemoryTopic>& topics) {
  Json listed = Json::array();
  for (const MemoryTopic& topic : topics) listed.push_back(memory_topic_json(topic, /*with_content=*/false));
  // The path is made valid UTF-8 before it goes into the JSON answer.
  return Json{{"directory", to_valid_utf8(folder.path.string())}, {"topics", std::move(listed)}};
}

// A command that runs one memory tool with the page's arguments as the tool's: the given
// keys, each a required text, under the tool's names for them.
Result<Answer> run_as_tool(const CommandCall& call, MemoryAction action,
                           std::initializer_list<std::pair<const char*, const char*>> keys) {
  // The workspace gate is read before any argument, so a refused call never looks at its
  // arguments.
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  Json arguments = Json::object();
  // Keys are read in the order given; the first missing or non-text one ends the command with its
  // error before any work starts.
  for (const auto& [page_key, tool_key] : keys) {
    auto value = call.args().text(page_key);
    if (!value) return fail(value.error());
    // Example: for a save the page's "kind" becomes the tool's "type".
    arguments[tool_key] = std::move(*value);
  }
  return run_account_command(std::move(*who), {},
                             [action, arguments = std::move(arguments)](AccountStore& store, const AccountCall& who) {
                               return run_memory_tool(store, who.workspace_id, action, arguments);
                             });
}

}  // namespace

Result<Answer> local_agent_memory_list(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  return run_account_command(std::move(*who), {}, [](AccountStore& store, const AccountCall& who) -> Result<Json> {
    // Without creation, merely listing never makes the folder.
    auto folder = memory_dir(store.account_dir, who.workspace_id, /*create=*/false);
    if (!folder) return fail(folder.error());
    // No folder yet: a null directory and no topics rather than an error.
    if (!*folder) return Json{{"directory", nullptr}, {"topics", Json::array()}};
    auto topics = list_memory_topics(**folder);
    if (!topics) return fail(topics.error());
    return list_memory(**folder, *topics);
  });
}

Result<Answer> local_agent_memory_read(const CommandCall& call) {
  return run_as_tool(call, MemoryAction::read, {{"name", "name"}});
}

Result<Answer> local_agent_memory_save(const CommandCall& call) {
  return run_as_tool(call, MemoryAction::write,
                     {{"name", "name"}, {"kind", "type"}, {"description", "description"}, {"content", "content"}});
}

Result<Answer> local_agent_memory_delete(const CommandCall& call) {
  return run_as_tool(call, MemoryAction::remove, {{"name", "name"}});
}

}  // namespace quarvel
