// generate_image: one image from the gateway, saved in the chat's outputs. Its started
// event shows the size asked for.
#include <array>

#include "local_agent/image/image_size.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

std::optional<Json> size_preview(const Json& arguments) {
  auto size = parse_image_size(arguments);
  if (!size) return std::nullopt;
  return Json{{"size", *size}};
}

constexpr std::array kTools = {
    ToolEntry{.name = "generate_image",
              .family = ToolFamily::kImage,
              .preview = size_preview,
              .history_entry = path_history_entry,
              .state_changing = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> image_tools() { return kTools; }

}  // namespace quarvel
