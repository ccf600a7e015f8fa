#include "main/bootstrap_command.hpp"

#include <filesystem>
#include <system_error>

#include "auth/require_session.hpp"
#include "common/build_config.hpp"
#include "local_agent/locate_harness.hpp"
#include "main/core.hpp"
#include "store/workspace_row.hpp"

namespace quarvel {
namespace {

bool agent_available(const AppHandle& app) {
  auto harness = locate_harness(app);
  if (!harness) return false;
  std::error_code ignored;
  return std::filesystem::is_regular_file(*harness, ignored);  // follows links
}

Result<Json> list_workspaces(AccountConnection& connection) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto rows = (*db)->prepare("SELECT id,name,kind,created_at FROM workspaces ORDER BY created_at");
  if (!rows) return fail(rows.error());
  Json list = Json::array();
  for (;;) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return list;
    auto row = workspace_row_json(*rows);
    if (!row) return fail(row.error());
    list.push_back(std::move(*row));
  }
}

struct StoredPreferences {
  std::optional<std::string> value;
  std::string oldest_workspace_id;
};

Result<StoredPreferences> read_preferences(AccountConnection& connection) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  StoredPreferences found;
  auto value = (*db)->prepare("SELECT value FROM preferences WHERE key='workspace'");
  if (!value) return fail(value.error());
  auto has_value = value->step();
  if (!has_value) return fail(has_value.error());
  if (*has_value) {
    auto text = value->column_text(0);
    if (!text) return fail(text.error());
    found.value = std::move(*text);
  }
  // Always asked, also when a stored value exists: a database without workspaces is broken.
  auto oldest = (*db)->prepare("SELECT id FROM workspaces ORDER BY created_at LIMIT 1");
  if (!oldest) return fail(oldest.error());
  auto has_oldest = oldest->step();
  if (!has_oldest) return fail(has_oldest.error());
  if (!*has_oldest) return fail("Query returned no rows");
  auto id = oldest->column_text(0);
  if (!id) return fail(id.error());
  found.oldest_workspace_id = std::move(*id);
  return found;
}

Json preferences_or_default(const StoredPreferences& stored) {
  if (stored.value) {
    if (auto parsed = parse_json(*stored.value)) return std::move(*parsed);
  }
  return Json{{"theme", "system"}, {"workspaceId", stored.oldest_workspace_id}, {"route", "today"}};
}

}  // namespace

Result<Answer> bootstrap(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto core = call.state<Core>();
  if (!core) return fail(core.error());
  auto store = require_session(*(*core)->auth, *access_id);
  if (!store) return fail(store.error());

  const bool agent = agent_available(call.app());
  auto workspaces = list_workspaces(*(*store)->connection);
  if (!workspaces) return fail(workspaces.error());
  auto preferences = read_preferences(*(*store)->connection);
  if (!preferences) return fail(preferences.error());

  return Json{{"workspaces", std::move(*workspaces)},
              {"preferences", preferences_or_default(*preferences)},
              {"version", std::string(build::kVersion)},
              {"platform", std::string(kPlatformName)},
              {"agentAvailable", agent}};
}

}  // namespace quarvel
