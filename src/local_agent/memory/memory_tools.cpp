#include "local_agent/memory/memory_tools.hpp"

#include <string>

#include "auth/require_workspace_access.hpp"
#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "local_agent/tool_definitions.hpp"
#include "local_agent/tool_kinds.hpp"

namespace quarvel {
namespace {

// The string member of the object, or nothing.
std::optional<std::string> text_member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Json memory_tool_definitions() {
  const Json name = {{"type", "string"}, {"description", "主题名：小写英文、数字和连字符，如 python-goal"}};
  Json kinds = Json::array();
  for (const MemoryKind& kind : kMemoryKinds) kinds.push_back(std::string(kind.kind));
  const Json type = {{"type", "string"},
                     {"enum", std::move(kinds)},
                     {"description", "user 用户画像；preference 偏好与约定；learning 学习进展；project 项目与资料；reference 参考信息"}};
  const Json description = {{"type", "string"}, {"description", "一句话摘要，写进索引，用来判断以后是否相关"}};
  const Json content = {{"type", "string"}};

  Json definitions = Json::array();
  definitions.push_back(build_tool_definition("memory_read", "读取本机长期记忆中一个主题的正文。name 取自记忆索引。",
                                              Json{{"name", name}}, {"name"}));
  definitions.push_back(build_tool_definition(
      "memory_write", "新建或整体覆盖本机长期记忆中的一个主题。更新已有主题时先 memory_read，再写回合并后的完整正文。",
      Json{{"name", name}, {"type", type}, {"description", description}, {"content", content}},
      {"name", "type", "description", "content"}));
  definitions.push_back(build_tool_definition("memory_delete", "删除本机长期记忆中一个已作废的主题。",
                                              Json{{"name", name}}, {"name"}));
  return definitions;
}

Result<Json> run_memory_tool(const AccountStore& store, std::string_view workspace_id, std::string_view tool_name,
                             const Json& arguments, FileOps& ops) {
  const std::optional<std::string> name = text_member(arguments, "name");
  if (!name) return fail(std::string(memory_text::kNameMissing));
  if (!is_memory_tool(tool_name)) return fail(std::string(memory_text::kUnsupportedTool));

  const bool writing = tool_name == "memory_write";
  auto folder = memory_dir(store.account_dir, workspace_id, /*create=*/writing);
  if (!folder) return fail(folder.error());
  if (!*folder) return fail(std::string(memory_text::kTopicMissing));
  if (writing) {
    return save_memory_topic(**folder, *name, text_member(arguments, "type").value_or(""),
                             text_member(arguments, "description").value_or(""),
                             text_member(arguments, "content").value_or(""), ops);
  }
  if (tool_name == "memory_delete") return delete_memory_topic(**folder, *name, ops);
  auto topic = read_memory_topic(**folder, *name);
  if (!topic) return fail(topic.error());
  if (!*topic) return fail(std::string(memory_text::kTopicMissing));
  return memory_topic_json(**topic, /*with_content=*/true);
}

Result<Json> memory_tool_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                              const RunSignal& run, std::string_view tool_name, const Json& arguments) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(store.error());
  if (auto go_on = check_run_cancelled(run); !go_on) return fail(go_on.error());
  return run_memory_tool(**store, workspace_id, tool_name, arguments);
}

}  // namespace quarvel
