#pragma once
// The page's whole interface to the core: every command by name, whether it runs on
// the UI thread or as a task, and its handler. The dispatch, the permission manifest
// and the grants are all built from this one list.
#include <span>

#include "command/command_entry.hpp"

namespace quarvel {

std::span<const CommandEntry> command_table();

}  // namespace quarvel
