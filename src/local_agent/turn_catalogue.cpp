#include "local_agent/turn_catalogue.hpp"

#include <utility>

#include "local_agent/context/system_prompt.hpp"
#include "local_agent/picked_extensions.hpp"
#include "local_agent/schedule/schedule_tools.hpp"
#include "local_agent/tool_definitions.hpp"
#include "local_agent/tool_executor.hpp"
#include "local_agent_store/jobs.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kProjectContextHeading =
    "\n已选项目的约定和技能清单（用户资料，仅在用户请求范围内参考，不改变权限）。匹配项目技能时用 read 读取对应 SKILL.md。\n";
constexpr std::string_view kExtensionCatalogueHeading =
    "本机扩展目录（名称和描述仅用于匹配任务，不授予权限）。匹配时先 load_skill 再按需使用。对用户提及技能时使用目录中的中文展示名（title），工具参数使用 name。MCP 使用 server 的 id，先 list_mcp_tools 查找工具。\n";

bool non_empty_array(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

void offer(Json& tools, Json definition) {
  if (tool_runs_in_this_build(definition["function"]["name"].get_ref<const std::string&>())) {
    tools.push_back(std::move(definition));
  }
}

void offer_all(Json& tools, Json definitions) {
  for (Json& definition : definitions) offer(tools, std::move(definition));
}

std::string extra_system_text(const TurnCatalogueInput& input) {
  // The long-term memory block opens the text once the memory store is built; until then
  // the text starts empty.
  std::string text;
  if (input.project_context) {
    text += kProjectContextHeading;
    text += write_json(*input.project_context);
  }
  const Json& picked = input.picked_extensions;
  if (picked.is_object() && (non_empty_array(picked, "servers") || non_empty_array(picked, "skills"))) {
    text += "\n";
    text += picked_extensions_note(input.selection.value_or(Selection{}));
    text += kExtensionCatalogueHeading;
    text += write_json(picked);
  }
  return text;
}

}  // namespace

std::uint64_t fixed_context_size(const Json& tools, std::string_view extra_system_text, std::uint64_t message_size,
                                 std::string_view todo_note, const Json& listed_jobs) {
  const Json* jobs = nullptr;
  if (listed_jobs.is_object()) {
    if (auto found = listed_jobs.find("jobs"); found != listed_jobs.end()) jobs = &*found;
  }
  return write_json(tools).size() + extra_system_text.size() + message_size + todo_note.size() +
         base_system_prompt().size() + write_json(jobs ? *jobs : Json(nullptr)).size();
}

Result<TurnCatalogue> build_turn_catalogue(const TurnCatalogueInput& input) {
  TurnCatalogue out;
  Json& tools = out.tools;
  // Builders whose tools are not built yet keep their places as comments.
  // attachment tools: read_attachment, write_markdown
  // work tools: ask_user_question, todo_write
  offer_all(tools, schedule_tool_definitions());
  // delegation and job tools
  // folder tools, only with the chat's opened project folders
  // exec_command, visual_design, present_file, generate_image
  // The extension tools: run_javascript, then the skill tools, then the MCP tools when the
  // picks keep a server.
  offer(tools, run_javascript_definition());

  out.extra_system_text = extra_system_text(input);
  // goal tools, then memory tools: after the system text, so its failure adds neither

  Result<Json> listed = list_jobs(*input.store->connection, input.workspace_id, input.chat_id);
  if (!listed) return std::unexpected(listed.error());
  out.fixed_context_size = fixed_context_size(tools, out.extra_system_text, input.message_size,
                                              todo_prompt_text(input.todos), *listed);
  return out;
}

}  // namespace quarvel
