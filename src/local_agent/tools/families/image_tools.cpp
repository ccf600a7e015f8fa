// generate_image: one image from the gateway, saved in the chat's outputs. Its started
// event shows the size asked for.
#include <array>
#include <utility>

#include "local_agent/image/image_size.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/image_tool.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {
namespace {

// Fills the started event with the requested size. When parse_image_size rejects the arguments,
// the event carries no preview instead of failing.
std::optional<Json> size_preview(const Json& arguments) {
  auto size = parse_image_size(arguments);
  if (!size) return std::nullopt;
  return Json{{"size", *size}};
}

// Only prompt is required. The size enum limits requests to one square and two oblong shapes, and
// location chooses between the chat's outputs and a project.
Json generate_image_definition(const ToolOffer&) {
  Json properties{
      {"prompt", {{"type", "string"}, {"description", "画面描述：主体、构图、风格、色彩；需要出现在图里的文字原样写出"}}},
      {"size",
       {{"type", "string"},
        {"enum", {"1024x1024", "1536x1024", "1024x1536"}},
        {"description", "尺寸，默认 1024x1024；1536x1024 为横图，1024x1536 为竖图"}}},
      {"path",
       {{"type", "string"},
        {"description",
         "保存的相对路径或文件名，例如 橘猫.png 或 assets/cover.png。省略时自动命名。同名文件不会被覆盖，会自动加序号。"}}},
      {"location", {{"type", "string"}, {"enum", {"output", "project"}}}},
      {"project", {{"type", "string"}, {"description", "工作区 ID 或唯一名称，仅 location=project 时使用。"}}},
  };
  return build_tool_definition(
      "generate_image",
      "根据描述生成一张 PNG 图片并保存在本机，约需半分钟，每张单独计费。图片不会上传。默认保存到本次对话的输出目录"
      "（location=output）。用户指定了已授权工作区里的位置时用 location=project，path 写该工作区内的相对路径。"
      "用户指定的位置在授权工作区之外时，先保存到输出目录，再用 exec_command 从 QUARVEL_OUTPUT_DIR 复制过去。"
      "图片会直接显示给用户，不需要再调用 present_file，也不要在回复里用 Markdown 再插入一次。",
      std::move(properties), {"prompt"});
}

// The arguments and the target are checked before the run and the session: the request
// itself passes the session gate.
Result<Json> run_image(const ToolExecution& call) {
  // Both store and auth are required. Unlike the goal tools, this returns the fixed
  // not-in-this-build text directly.
  if (call.store == nullptr || call.auth == nullptr) return fail(std::string(tool_text::kNotInThisBuild));
  // Bundles the sign-in, store, ids, run and the clock taken from auth, so run_generate_image
  // receives everything it needs in one value.
  const ImageToolCall image{*call.auth,       *call.store,  call.access_id, call.workspace_id,
                            call.chat_id,     call.operation_id, call.run,  call.auth->clock};
  return run_generate_image(image, call.arguments);
}

// Marked state_changing and records the saved path in history. It has no summary or note hook.
constexpr std::array kTools = {
    ToolEntry{.name = "generate_image",
              .family = ToolFamily::kImage,
              .built = true,
              .definition = generate_image_definition,
              .preview = size_preview,
              .history_entry = path_history_entry,
              .state_changing = true,
              .run = run_image},
};

}  // namespace

// Returns a span over the static one-entry array, valid for the program's lifetime.
std::span<const ToolEntry> image_tools() { return kTools; }

}  // namespace quarvel
