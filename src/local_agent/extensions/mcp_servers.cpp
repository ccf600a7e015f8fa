#include "local_agent/extensions/mcp_servers.hpp"

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "local_agent/extensions/tool_arguments.hpp"
#include "local_agent/mcp/mcp_endpoint.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO local_mcp_servers(workspace_id, id, name, endpoint)\n"
    "         SELECT ?1, ?2, ?3, ?4 WHERE (SELECT count(*) FROM local_mcp_servers WHERE workspace_id=?1) < 16";
constexpr std::string_view kLookup = "SELECT name,endpoint FROM local_mcp_servers WHERE workspace_id=?1 AND id=?2";
constexpr std::string_view kListing = "SELECT id,name FROM local_mcp_servers WHERE workspace_id=?1 ORDER BY name";
constexpr std::string_view kRemoval = "DELETE FROM local_mcp_servers WHERE workspace_id=?1 AND id=?2";

}  // namespace

Result<std::string> check_mcp_server_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (name.size() > kMaxMcpServerNameBytes || trimmed.empty() || has_control_chars(name)) {
    return fail(std::string(kMcpServerNameInvalid));
  }
  return std::string(trimmed);
}

Status insert_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                         std::string_view endpoint) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  const std::string id = new_uuid_text();
  auto changed = (*db)->run(kInsert, {workspace_id, std::string_view(id), name, endpoint});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(std::string(kMcpServerTaken));
  return {};
}

Result<McpServer> find_mcp_server(AccountConnection& connection, std::string_view workspace_id, const Json& arguments) {
  auto server_id = required_text_arg(arguments, "server", kMaxMcpServerIdBytes);
  if (!server_id) return fail(std::move(server_id.error()));
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto query = (*db)->prepare(kLookup);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  if (auto bound = query->bind_text(2, *server_id); !bound) return fail(std::move(bound.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(std::string(kMcpServerGone));
  auto name = query->column_text(0);
  if (!name) return fail(std::move(name.error()));
  auto endpoint = query->column_text(1);
  if (!endpoint) return fail(std::move(endpoint.error()));
  return McpServer{std::move(*name), std::move(*endpoint)};
}

Status remove_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view server_id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto removed = (*db)->run(kRemoval, {workspace_id, server_id});
  if (!removed) return fail(std::move(removed.error()));
  return {};
}

Result<Json> list_mcp_servers(SqliteDb& db, std::string_view workspace_id) {
  auto query = db.prepare(kListing);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  Json servers = Json::array();
  for (;;) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return servers;
    auto id = query->column_text(0);
    if (!id) return fail(std::move(id.error()));
    auto name = query->column_text(1);
    if (!name) return fail(std::move(name.error()));
    Json& server = servers.emplace_back(Json::object());
    server.emplace("id", std::move(*id));
    server.emplace("name", std::move(*name));
  }
}

Status add_mcp_server_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                           std::string_view name, std::string_view endpoint) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  auto stored_name = check_mcp_server_name(name);
  if (!stored_name) return fail(std::move(stored_name.error()));
  auto url = check_mcp_endpoint(endpoint);
  if (!url) return fail(std::move(url.error()));
  if (auto added = insert_mcp_server(*(*store)->connection, workspace_id, *stored_name, url->text()); !added) {
    return added;
  }
  if (auto again = require_session(auth, access_id); !again) return fail(std::move(again.error()));
  return {};
}

}  // namespace quarvel
