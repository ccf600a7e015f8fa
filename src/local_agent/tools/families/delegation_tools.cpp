// Delegation: workflows, the read-only sub-agents and their jobs. A workflow whose
// arguments carry "script" runs in the workflow runner, even beside "tasks".
#include <array>

#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kDelegation;

constexpr std::array kTools = {
    ToolEntry{.name = "workflow", .family = kFamily, .note = note_local_use, .run = answer_not_in_this_build},
    ToolEntry{.name = "subagent", .family = kFamily, .run = answer_not_in_this_build},
    ToolEntry{.name = "subagent_fork", .family = kFamily, .run = answer_not_in_this_build},
    ToolEntry{.name = "list_agents", .family = kFamily, .run = answer_not_in_this_build},
    ToolEntry{.name = "send_message", .family = kFamily, .run = answer_not_in_this_build},
    ToolEntry{.name = "interrupt_agent", .family = kFamily, .run = answer_not_in_this_build},
    ToolEntry{.name = "job_list", .family = kFamily, .run = answer_not_in_this_build},
    ToolEntry{.name = "job_output", .family = kFamily, .note = note_local_use, .run = answer_not_in_this_build},
    ToolEntry{.name = "job_kill", .family = kFamily, .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> delegation_tools() { return kTools; }

}  // namespace quarvel
