// generate_image: one image from the gateway, saved in the chat's outputs. Its started
// event shows the size asked for.
#include <array>

#include "local_agent/image/image_size.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/image_tool.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {
namespace {

std::optional<Json> size_preview(const Json& arguments) {
  auto size = parse_image_size(arguments);
  if (!size) return std::nullopt;
  return Json{{"size", *size}};
}

Json generate_image_definition(const ToolOffer&) { return image_tool_definition(); }

Result<Json> run_image(const ToolExecution& call) {
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  if (call.store == nullptr || call.auth == nullptr) return fail(std::string(tool_text::kNotInThisBuild));
  const ImageToolCall image{*call.auth,       *call.store,  call.access_id, call.workspace_id,
                            call.chat_id,     call.operation_id, call.run,  call.auth->clock};
  return run_generate_image(image, call.arguments);
}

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

std::span<const ToolEntry> image_tools() { return kTools; }

}  // namespace quarvel
