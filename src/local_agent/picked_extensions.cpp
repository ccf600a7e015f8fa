/*
 * Builds the note a turn adds for a message's picked extensions: a skill-names line, then an MCP
 * server line, each only when picked; empty otherwise.
 */
#include "local_agent/picked_extensions.hpp"

#include "common/json.hpp"

namespace quarvel {

std::string picked_extensions_note(const Selection& selection) {
  std::string note;
  if (!selection.skill_names.empty()) {
    note += "本条消息点选了个人技能 ";
    note += write_json(Json(selection.skill_names));
    note += "。逐项用 load_skill 读取所选技能，结合本次任务一起使用。\n";
  }
  if (selection.server_id) {
    note += "本条消息指定 MCP 服务 ";
    append_json_string(note, *selection.server_id);
    note += "。用该服务时先 list_mcp_tools 发现合适的工具。\n";
  }
  return note;
}

}  // namespace quarvel
