#pragma once
// What a turn offers the model, fixed once at the turn's start: the tool catalogue (sent
// with the harness's "start" and, by its names, the only tools the turn may run), the extra
// system text (appended to the system message by the context builder), and the size of
// everything fixed around the history, which compaction must leave room for.
//
// The tools are the tool table's entries in its order (tools/tool_table.hpp) that this build
// runs and that the turn offers; each entry writes its own definition for the turn.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/extensions/selection.hpp"
#include "local_agent/tools/tool_entry.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_store/work_state.hpp"
#include "store/account_store.hpp"

namespace quarvel {

struct TurnCatalogue {
  Json tools = Json::array();  // offered definitions, in order
  std::string extra_system_text;
  std::uint64_t fixed_context_size = 0;  // bytes
};

struct TurnCatalogueInput {
  std::shared_ptr<AccountStore> store;  // the run's account store
  std::string workspace_id;
  std::string chat_id;
  // The chat project's rules and skills ({"rule", "skills"}); none without a project.
  std::optional<Json> project_context;
  // The workspace's extensions narrowed by the message's picks: {"servers": [...],
  // "skills": [...]}. Anything else (null included) counts as no extensions.
  Json picked_extensions;
  std::optional<Selection> selection;  // the message's picks
  std::vector<Todo> todos;             // the chat's todo list at the turn's start
  // Bytes of the message text plus its attachment records as compact JSON.
  std::uint64_t message_size = 0;
  // Started by the user's message: the memory block and the memory tools. Sub-agents and
  // scheduled runs get neither.
  bool user_turn = true;
  // The projects the chat may use this turn (null: none), which bring the folder tools.
  std::shared_ptr<ProjectScope> project_scope = nullptr;
};

// The bytes compaction must leave beside the history: the catalogue as compact JSON, the
// extra system text, the message, the todo note, the base system prompt and the chat's jobs
// as compact JSON (the "jobs" member of what list_jobs gave, else null).
std::uint64_t fixed_context_size(const Json& tools, std::string_view extra_system_text, std::uint64_t message_size,
                                 std::string_view todo_note, const Json& listed_jobs);

// What the input offers the tool table's entries, but the project folders, which
// build_turn_catalogue reads from the locked scope.
ToolOffer tool_offer(const TurnCatalogueInput& input);

// Fails with the text of whatever part could not be read (the memory folder, the chat's jobs) or with
// "工作区暂时不可用" for a poisoned project scope; nothing has been sent anywhere then. Reads the account database; blocks the calling thread.
Result<TurnCatalogue> build_turn_catalogue(const TurnCatalogueInput& input);

}  // namespace quarvel
