/*
 * Routes a named call to its command handler. The constructor indexes the command table by name.
 * invoke then runs a synchronous command on the UI thread, either directly or by queueing it
 * there, or posts an asynchronous one as a task. In every case run_command decodes the call, runs
 * the handler and answers.
 */
#include "main/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace quarvel {
namespace {

// Decodes, runs and answers one call. Nothing thrown inside gets past here.
void run_command(const CommandEntry& entry, const Invocation& invocation) {
  // Starts as the kCommandFailed rejection, so a throw from decoding the call or from the handler
  // leaves exactly that answer.
  Result<Answer> outcome = fail(std::string(kCommandFailed));
  try {
    CommandCall call(invocation);
    outcome = entry.handler(call);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarvel: command %s threw: %s\n", invocation.command.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "quarvel: command %s threw\n", invocation.command.c_str());
  }
  if (outcome) {
    invocation.reply.resolve(std::move(*outcome));
  } else {
    invocation.reply.reject(Json(std::move(outcome.error())));
  }
}

}  // namespace

Dispatch::Dispatch(std::span<const CommandEntry> table, TaskPoster post_async) : post_async_(std::move(post_async)) {
  for (const auto& entry : table) {
    // The map keeps views of the names and pointers to the entries, so the table must outlive the
    // dispatch.
    if (!by_name_.emplace(entry.name, &entry).second) {
      std::fprintf(stderr, "quarvel: command %.*s is listed twice\n", static_cast<int>(entry.name.size()),
                   entry.name.data());
      std::abort();
    }
  }
}

const CommandEntry* Dispatch::find(std::string_view name) const {
  auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : found->second;
}

bool Dispatch::invoke(Invocation& invocation) const {
  const CommandEntry* entry = find(invocation.command);
  if (entry == nullptr) return false;
  // The invocation is taken over only once the name is known, so a false return leaves the
  // caller's invocation intact.
  Invocation call = std::move(invocation);
  // A copy of the reply is kept apart because call is later moved into a lambda, and rejections
  // after that point still need a reply.
  Reply reply = call.reply;
  if (!call.app) {
    reply.reject(Json("no application for command " + call.command));
    return true;
  }

  if (entry->mode == CommandMode::sync) {
    if (call.app->on_ui_thread()) {
      run_command(*entry, call);
      return true;
    }
    auto app = call.app;
    auto queued = app->run_on_ui_thread([entry, call = std::move(call)] { run_command(*entry, call); });
    // If the UI thread cannot take the task, the call is rejected with the queueing error instead
    // of being lost.
    if (!queued) reply.reject(Json(queued.error()));
    return true;
  }

  if (!post_async_) {
    reply.reject(Json("no task pool for command " + call.command));
    return true;
  }
  post_async_([entry, call = std::move(call)] { run_command(*entry, call); });
  return true;
}

Dispatch make_dispatch(TaskPoster post_async) { return Dispatch(command_table(), std::move(post_async)); }

}  // namespace quarvel
