#pragma once
// The command handler the window shell calls for every permitted call from the page.
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "main/command_table.hpp"
#include "platform/invocation.hpp"

namespace quarvel {

// Runs a function as a task of the async run time, without waiting for it.
using TaskPoster = std::function<void(std::function<void()>)>;

// A handler that threw instead of answering; its call is rejected with this text.
inline constexpr std::string_view kCommandFailed = "the command failed unexpectedly";

class Dispatch {
 public:
  // Names must be unique; a repeated name stops the program at once.
  Dispatch(std::span<const CommandEntry> table, TaskPoster post_async);

  // False, with the invocation untouched, when no command has exactly this name.
  // Otherwise takes the invocation over and returns true: a synchronous command has
  // run and answered by then (when called on the UI thread; from any other thread it
  // is queued there), an asynchronous command's task has been posted.
  bool invoke(Invocation& invocation) const;

  const CommandEntry* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const CommandEntry*> by_name_;
  TaskPoster post_async_;
};

// The dispatch of the program's own command table.
Dispatch make_dispatch(TaskPoster post_async);

}  // namespace quarvel
