// The MCP tools, offered only when the message's extensions hold a server: listing a
// server's tools (never reviewed) and calling one the turn has listed (after the review).
#include <array>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kMcp;
constexpr std::size_t kOutputPreviewChars = 400;

bool with_a_server(const ToolOffer& offer) { return offer.server_picked; }

Json list_definition(const ToolOffer&) {
  return build_tool_definition("list_mcp_tools", "在已连接的 MCP 服务中发现工具及参数定义。需要时用 nextCursor 翻页。",
                               Json{{"cursor", {{"type", "string"}}}, {"server", {{"type", "string"}}}}, {"server"});
}

Json call_definition(const ToolOffer&) {
  return build_tool_definition("call_mcp_tool", "用发现的工具名称和参数调用所选 MCP 服务。",
                               Json{{"arguments", {{"type", "object"}, {"additionalProperties", true}}},
                                    {"server", {{"type", "string"}}},
                                    {"tool", {{"type", "string"}}}},
                               {"server", "tool", "arguments"});
}

ToolSummary listed_tools(const Json&, const Json& value) {
  return {"completed", Json{{"serverName", member_or_null(value, "serverName")},
                            {"count", array_length(member_or_null(value, "tools"))},
                            {"entries", text_array(entry_names(value, "tools"))}}};
}

ToolSummary called_tool(const Json&, const Json& value) {
  const std::string* output = text_member(value, "output");
  return {"completed", Json{{"serverName", member_or_null(value, "serverName")},
                            {"tool", member_or_null(value, "tool")},
                            {"preview", output != nullptr ? prefix_chars(*output, kOutputPreviewChars) : ""}}};
}

// Listing remembers which pages and tools the turn has seen of the server.
void note_listing(const Json& arguments, const Json& value, TurnToolMemory& turn) {
  note_extension_use(arguments, value, turn);
  const std::string* server = text_member(arguments, "server");
  if (server == nullptr) return;
  if (const std::string* cursor = text_member(value, "nextCursor")) turn.memory.listed_mcp_pages.emplace(*server, *cursor);
  const Json& tools = member_or_null(value, "tools");
  if (!tools.is_array()) return;
  for (const Json& tool : tools) {
    if (const std::string* name = text_member(tool, "name")) turn.memory.listed_mcp_tools.emplace(*server, *name);
  }
}

Result<ReviewCard> call_card(const Json& details) {
  auto written = indented_json(member_or_null(details, "arguments"));
  if (!written) return fail(std::move(written.error()));
  return ReviewCard{"调用 MCP 工具",
                    "服务：" + card_field(details, "label") + "\n地址：" + card_field(details, "endpoint") + "\n工具：" +
                        card_field(details, "tool") + "\n\n将发送以下参数：\n" + *written,
                    false, nullptr, nullptr};
}

constexpr std::array kTools = {
    ToolEntry{.name = "list_mcp_tools",
              .family = kFamily,
              .pick = ToolPick::kServer,
              .offered = with_a_server,
              .definition = list_definition,
              .summary = listed_tools,
              .note = note_listing,
              .local = true,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "call_mcp_tool",
              .family = kFamily,
              .pick = ToolPick::kServer,
              .offered = with_a_server,
              .definition = call_definition,
              .review_card = call_card,
              .summary = called_tool,
              .note = note_extension_use,
              .local = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> mcp_tools() { return kTools; }

}  // namespace quarvel
