// present_file: shows the user a file the turn delivered, from the chat's outputs or an
// authorised project.
#include <array>

#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"
#include "local_agent_files/artifacts/present_file.hpp"

namespace quarvel {
namespace {

Json present_file_definition(const ToolOffer&) { return present_file_tool_definition(); }

Result<Json> run_present_file(const ToolExecution& call) {
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  if (call.store == nullptr) return fail(std::string(tool_text::kNotInThisBuild));
  return present_file(*call.store, call.workspace_id, call.chat_id, call.arguments);
}

constexpr std::array kTools = {
    ToolEntry{.name = "present_file",
              .family = ToolFamily::kProducedFiles,
              .built = true,
              .definition = present_file_definition,
              .note = note_local_use,
              .history_entry = path_history_entry,
              .local = true,
              .state_changing = true,
              .run = run_present_file},
};

}  // namespace

std::span<const ToolEntry> produced_file_tools() { return kTools; }

}  // namespace quarvel
