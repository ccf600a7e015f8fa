#pragma once
// The page's whole interface to the core: every command by name, whether it runs on
// the UI thread or as a task, and its handler. The dispatch, the permission manifest
// and the grants are all built from this one list.
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "main/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

enum class CommandMode {
  sync,   // runs on the UI thread and answers before the dispatch returns
  async,  // runs as a task; answers when it finishes
};

// Decodes its own arguments, runs, and returns the answer or the error text.
using CommandHandler = Result<Answer> (*)(const CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandHandler handler;
};

std::span<const CommandEntry> command_table();

}  // namespace quarvel
