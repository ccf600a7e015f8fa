// present_file: shows the user a file the turn delivered, from the chat's outputs or an
// authorised project.
#include <array>

#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr std::array kTools = {
    ToolEntry{.name = "present_file",
              .family = ToolFamily::kProducedFiles,
              .note = note_local_use,
              .history_entry = path_history_entry,
              .local = true,
              .state_changing = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> produced_file_tools() { return kTools; }

}  // namespace quarvel
