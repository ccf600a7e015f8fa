#include "local_agent/tools/image_tool.hpp"

#include "local_agent/image/image_prompt.hpp"
#include "local_agent/gateway/image_request.hpp"
#include "local_agent/image/image_size.hpp"
#include "local_agent_files/artifacts/generated_images.hpp"

namespace quarvel {

Json image_tool_definition() {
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
  return Json{{"type", "function"},
              {"function",
               {{"name", "generate_image"},
                {"description",
                 "根据描述生成一张 PNG 图片并保存在本机，约需半分钟，每张单独计费。图片不会上传。默认保存到本次对话的输出目录"
                 "（location=output）。用户指定了已授权工作区里的位置时用 location=project，path 写该工作区内的相对路径。"
                 "用户指定的位置在授权工作区之外时，先保存到输出目录，再用 exec_command 从 QUARVEL_OUTPUT_DIR 复制过去。"
                 "图片会直接显示给用户，不需要再调用 present_file，也不要在回复里用 Markdown 再插入一次。"},
                {"parameters",
                 {{"type", "object"},
                  {"properties", std::move(properties)},
                  {"required", {"prompt"}},
                  {"additionalProperties", false}}}}}};
}

Result<Json> run_generate_image(const ImageToolCall& call, const Json& arguments) {
  if (auto prompt = check_image_prompt(arguments); !prompt) return fail(prompt.error());
  auto size = parse_image_size(arguments);
  if (!size) return fail(size.error());
  if (Status usable = check_image_destination(call.store, call.workspace_id, call.chat_id, arguments, call.clock);
      !usable) {
    return fail(usable.error());
  }
  if (Status open = check_run_cancelled(call.run); !open) return fail(open.error());

  auto png = request_image(call.auth, call.access_id, call.operation_id, arguments, call.run.cancel,
                           race_deadline(call.run));
  // The race: the run's cancel first, then its deadline, then the exchange's own outcome.
  if (Status open = check_run_cancelled(call.run); !open) return fail(open.error());
  if (!png) return fail(png.error());

  auto saved = save_generated_image(call.store, call.workspace_id, call.chat_id, arguments, *png, call.clock);
  if (!saved) return fail(saved.error());
  (*saved)["size"] = std::move(*size);
  return saved;
}

}  // namespace quarvel
