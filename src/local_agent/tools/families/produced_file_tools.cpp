// present_file: shows the user a file the turn delivered, from the chat's outputs or an
// authorised project.
#include <array>

#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"
#include "local_agent_files/artifacts/present_file.hpp"

namespace quarvel {
namespace {

// path and location are required. project matters only for location=project and is left to
// present_file to resolve.
Json present_file_definition(const ToolOffer&) {
  return build_tool_definition(
      "present_file",
      "把已生成的本机文件附在对话中，让用户点击预览、编辑或另存为。path 是相对路径。location=output "
      "表示终端环境变量 QUARVEL_OUTPUT_DIR 对应的当前对话目录；location=project 表示已授权工作区。"
      "只交付用户需要的文件。",
      Json{{"path", {{"type", "string"}}},
           {"location", {{"type", "string"}, {"enum", {"output", "project"}}}},
           {"project", {{"type", "string"}, {"description", "工作区 ID 或唯一名称。"}}}},
      {"path", "location"});
}

// Checks the session first, before the store, so a lapsed session is reported even in a build
// without a store.
Result<Json> run_present_file(const ToolExecution& call) {
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  if (call.store == nullptr) return fail(std::string(tool_text::kNotInThisBuild));
  // present_file resolves the path against the chat's outputs or the named workspace and returns
  // its result as is.
  return present_file(*call.store, call.workspace_id, call.chat_id, call.arguments);
}

// Local and state_changing, recording the path in history. It has no summary hook.
constexpr std::array kTools = {
    ToolEntry{.name = "present_file",
              .family = ToolFamily::kProducedFiles,
              .built = true,
              .definition = present_file_definition,
              .note = note_local_use,
              .history_entry = path_history_entry,
              .local = true,
              .state_changing = true,
              .run = run_present_file},
};

}  // namespace

// Returns a span over the static one-entry array.
std::span<const ToolEntry> produced_file_tools() { return kTools; }

}  // namespace quarvel
