// visual_design: the project's (or the chat's) visual design from the Office
// generator's design engine (visual/visual_design).
#include <array>
#include <utility>

#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/visual/visual_design.hpp"

namespace quarvel {
namespace {

Json visual_design_definition(const ToolOffer&) {
  // One shared schema for the colour and font fields that carry no description.
  const Json plain{{"type", "string"}};
  const Json properties{
      {"brief", {{"type", "string"}, {"description", "检索词用英文描述题材、受众、审美；首次生成时必填。"}}},
      {"name", {{"type", "string"}, {"description", "该视觉方向的简短中文名称"}}},
      {"layout", {{"type", "string"}, {"description", "适用于该项目的排版、层级、留白"}}},
      {"imagery", {{"type", "string"}, {"description", "图像、插图和质感"}}},
      {"composition",
       {{"type", "string"},
        {"enum", {"editorial", "split", "centered"}},
        {"description", "按内容选择编排方向，网页与课件共享"}}},
      {"background", plain},
      {"foreground", plain},
      {"accent", {{"type", "string"}, {"description", "品牌或用户指定的 #RRGGBB，可按受众和题材提出有依据的主色"}}},
      {"headingFont", plain},
      {"bodyFont", plain},
      {"headingCjk", plain},
      {"bodyCjk", plain},
      {"revision",
       {{"type", "integer"}, {"minimum", 1}, {"description", "仅在用户要求整体调整原规范时传入已有版本"}}},
      {"project", {{"type", "string"}, {"description", "全部工作区模式下，任务对应的已授权项目 ID 或唯一名称。"}}},
  };
  // The required list given here is empty, and the line below then removes the "required" member
  // entirely.
  Json definition = build_tool_definition(
      "visual_design",
      "在动手做网页、课件、海报或排版文档前自动调用。已有规范直接取回；首次用英文关键词检索本机视觉库并保存规范。"
      "用户明确改风格时带现有 revision。可将参考稿或已读到的品牌色、字体、版式作为简报。",
      properties, {});
  // Nothing is required: a call without arguments reads the stored design.
  definition["function"]["parameters"].erase("required");
  return definition;
}

ToolSummary design_summary(const Json&, const Json& value) {
  // Gives name and revision from the result, each null when missing.
  return {"completed", pick_members(value, {"name", "revision"})};
}

Result<Json> run_visual_design_tool(const ToolExecution& call) {
  // The session is checked before the store. A missing store fails with its own plain text rather
  // than the unsupported-tool text the skill tools use.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  if (call.store == nullptr) return fail("the account database is not open");
  // The store's connection is passed by reference, together with the chat's project scope and the
  // Office tool as the engine. The run is passed too, so run_visual_design can look at it.
  return run_visual_design(VisualDesignCall{.connection = *call.store->connection,
                                            .workspace_id = std::string(call.workspace_id),
                                            .chat_id = std::string(call.chat_id),
                                            .scope = call.project_scope,
                                            .engine = call.office_tool,
                                            .run = call.run},
                           call.arguments);
}

// The entry is local and has no review card, so the design is read or saved without asking the
// user.
constexpr std::array kTools = {
    ToolEntry{.name = "visual_design",
              .family = ToolFamily::kVisual,
              .built = true,
              .definition = visual_design_definition,
              .summary = design_summary,
              .note = note_local_use,
              .local = true,
              .run = run_visual_design_tool},
};

}  // namespace

std::span<const ToolEntry> visual_tools() { return kTools; }

}  // namespace quarvel
