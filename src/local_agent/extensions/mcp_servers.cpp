/*
 * Checks MCP server names and endpoints and stores or looks up server rows through the store's row
 * functions, turning their empty or false outcomes into this module's refusal texts.
 * add_mcp_server runs the name check, then the endpoint check, then insert_mcp_server, which
 * writes the row under a newly generated id.
 */
#include "local_agent/extensions/mcp_servers.hpp"

#include "common/ids.hpp"
#include "common/text.hpp"
#include "local_agent/extensions/tool_arguments.hpp"
#include "local_agent/mcp/mcp_endpoint.hpp"

namespace quarvel {

Result<std::string> check_mcp_server_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  // Length and control characters are tested on the name as given, only blankness on the trimmed
  // one; e.g. " mcp " is 5 bytes, passes, and is stored as "mcp".
  if (name.size() > kMaxMcpServerNameBytes || trimmed.empty() || has_control_chars(name)) {
    return fail(std::string(kMcpServerNameInvalid));
  }
  return std::string(trimmed);
}

Status insert_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                         std::string_view endpoint) {
  auto added = add_mcp_server_row(connection, workspace_id, new_uuid_text(), name, endpoint);
  if (!added) return fail(std::move(added.error()));
  // The row function answers false, not an error, when the insert was refused, and that becomes
  // kMcpServerTaken.
  if (!*added) return fail(std::string(kMcpServerTaken));
  return {};
}

Result<McpServer> find_mcp_server(AccountConnection& connection, std::string_view workspace_id, const Json& arguments) {
  auto server_id = required_text_arg(arguments, "server", kMaxMcpServerIdBytes);
  if (!server_id) return fail(std::move(server_id.error()));
  auto row = read_mcp_server_row(connection, workspace_id, *server_id);
  if (!row) return fail(std::move(row.error()));
  // An empty optional means this workspace has no row of that id.
  if (!*row) return fail(std::string(kMcpServerGone));
  return std::move(**row);
}

Status add_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                      std::string_view endpoint) {
  auto stored_name = check_mcp_server_name(name);
  if (!stored_name) return fail(std::move(stored_name.error()));
  auto url = check_mcp_endpoint(endpoint);
  if (!url) return fail(std::move(url.error()));
  // The endpoint is stored in the form url->text() gives, not as it was typed.
  return insert_mcp_server(connection, workspace_id, *stored_name, url->text());
}

}  // namespace quarvel
