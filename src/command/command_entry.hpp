#pragma once
// One command the page can call: its name, where it runs, and its handler. Each
// subsystem declares its handlers in its own commands.hpp; the central list in
// src/main/command_table.cpp names them all.
#include <string_view>

#include "command/command_call.hpp"
#include "common/result.hpp"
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

}  // namespace quarvel
