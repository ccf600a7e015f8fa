// The MCP tools, offered only when the message's extensions hold a server: listing a
// server's tools (never reviewed) and calling one the turn has listed (after the review).
// Before anything goes out: a tool declined earlier in the turn, the arguments' size, the
// stored server, a cursor or tool name this turn's listings returned, the review; then the
// server is read again (it may have been removed while the card was open) and one session
// runs. Nothing the model names reaches the server unless a listing of this turn showed it.
#include <array>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/mcp/mcp_session.hpp"
#include "local_agent/mcp/mcp_texts.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_executor.hpp"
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

// The "server" and another argument as the turn's sets hold them; a value that is not a
// string counts as empty text.
std::pair<std::string, std::string> turn_pair(const Json& arguments, const char* second) {
  const std::string* server = text_member(arguments, "server");
  const std::string* other = text_member(arguments, second);
  return {server != nullptr ? *server : std::string(), other != nullptr ? *other : std::string()};
}

Result<McpServer> stored_server(const ToolExecution& call) {
  if (call.store == nullptr || call.store->connection == nullptr) return fail(std::string(tool_text::kUnsupportedTool));
  return find_mcp_server(*call.store->connection, call.workspace_id, call.arguments);
}

// One session, then the server's stored name beside the result.
Result<Json> run_session(const ToolExecution& call, const McpServer& server, McpOperation operation) {
  const RunWake wake(call.run);
  auto result = run_mcp_session(server.endpoint, operation, call.arguments,
                                McpStop{wake.token(), race_deadline(call.run)});
  if (!result) {
    // The session reads any wake-up as a stop; which of the run's two it was is the run's to say.
    if (result.error() == run_text::kStopped || result.error() == run_text::kTimedOut) {
      if (Status open = check_run_cancelled(call.run); !open) return fail(std::move(open.error()));
    }
    return fail(std::move(result.error()));
  }
  if (result->is_object()) (*result)["serverName"] = server.name;
  return result;
}

Result<Json> list_tools(const ToolExecution& call) {
  if (Status checked = check_extension_call(call.name, call.arguments, call.memory); !checked) {
    return fail(std::move(checked.error()));
  }
  auto server = stored_server(call);
  if (!server) return fail(std::move(server.error()));
  if (call.arguments.is_object() && call.arguments.contains("cursor") &&
      !call.memory.listed_mcp_pages.contains(turn_pair(call.arguments, "cursor"))) {
    return fail(std::string(mcp_text::kCursorInvalid));
  }
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  return run_session(call, *server, McpOperation::list);
}

Result<Json> call_tool(const ToolExecution& call) {
  if (Status checked = check_extension_call(call.name, call.arguments, call.memory); !checked) {
    return fail(std::move(checked.error()));
  }
  auto server = stored_server(call);
  if (!server) return fail(std::move(server.error()));
  if (!call.memory.listed_mcp_tools.contains(turn_pair(call.arguments, "tool"))) {
    return fail(std::string(tool_text::kMcpToolNotListed));
  }
  // The card shows where the call goes: the stored name and endpoint over any such members.
  Json details = call.arguments.is_object() ? call.arguments : Json::object();
  details["label"] = server->name;
  details["endpoint"] = server->endpoint;
  if (Status approved = review_extension_call(call.name, details, call.memory, call.review); !approved) {
    return fail(std::move(approved.error()));
  }
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  auto still_there = stored_server(call);
  if (!still_there) return fail(std::move(still_there.error()));
  return run_session(call, *still_there, McpOperation::call);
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
              .built = true,
              .pick = ToolPick::kServer,
              .offered = with_a_server,
              .definition = list_definition,
              .summary = listed_tools,
              .note = note_listing,
              .local = true,
              .run = list_tools},
    ToolEntry{.name = "call_mcp_tool",
              .family = kFamily,
              .built = true,
              .pick = ToolPick::kServer,
              .offered = with_a_server,
              .definition = call_definition,
              .review_card = call_card,
              .summary = called_tool,
              .note = note_extension_use,
              .local = true,
              .run = call_tool},
};

}  // namespace

std::span<const ToolEntry> mcp_tools() { return kTools; }

}  // namespace quarvel
