/*
 * Answers the page's start-up command: the access id must pass require_session against the core's
 * auth state, then the workspace list, the stored or default preferences and whether the agent
 * harness file is present are gathered into one object.
 */
#include "main/bootstrap_command.hpp"

#include <filesystem>
#include <system_error>

#include "auth/require_session.hpp"
#include "common/build_config.hpp"
#include "local_agent/sidecar/locate_harness.hpp"
#include "main/core.hpp"
#include "store/local_workspaces.hpp"

namespace quarvel {
namespace {

bool agent_available(const AppHandle& app) {
  auto harness = locate_harness(app);
  if (!harness) return false;
  std::error_code ignored;
  // A lookup error is left in ignored and gives false, so a missing or unreadable harness reports
  // the agent as unavailable instead of failing the whole bootstrap.
  return std::filesystem::is_regular_file(*harness, ignored);  // follows links
}

}  // namespace

Result<Answer> bootstrap(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto core = call.state<Core>();
  if (!core) return fail(core.error());
  auto store = require_session(*(*core)->auth, *access_id);
  if (!store) return fail(store.error());

  // The harness check does not use the store; a harness that cannot be located gives false rather
  // than an error.
  const bool agent = agent_available(call.app());
  auto workspaces = list_workspaces(*(*store)->connection);
  if (!workspaces) return fail(workspaces.error());
  auto preferences = stored_preferences_or_default(*(*store)->connection);
  if (!preferences) return fail(preferences.error());

  return Json{{"workspaces", std::move(*workspaces)},
              {"preferences", std::move(*preferences)},
              {"version", std::string(build::kVersion)},
              {"platform", std::string(kPlatformName)},
              {"agentAvailable", agent}};
}

}  // namespace quarvel
