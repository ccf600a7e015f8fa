#pragma once
// The visual_design tool: one design per project, or per chat without one. A call without
// "revision" returns the stored design, or makes and stores the first; a call with the
// stored revision makes the next version and replaces it by compare-and-set.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/visual/visual_engine.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxVisualRequestBytes = 8'192;

// What one call needs of its turn.
struct VisualDesignCall {
  AccountConnection& connection;
  std::string workspace_id;
  std::string chat_id;
  std::shared_ptr<ProjectScope> scope;  // the chat's projects; none outside a scope
  std::filesystem::path engine;         // office_tool_path of the turn
  RunSignal run;
  std::chrono::milliseconds engine_limit = kVisualEngineLimit;
};

// The design as the model receives it: the stored object with "usage", the visual guide,
// added (never stored). check_run_cancelled first; the owner from resolve_tool_project; the
// engine runs outside every lock and only for a first design or a regeneration.
Result<Json> run_visual_design(const VisualDesignCall& call, const Json& arguments);

}  // namespace quarvel
