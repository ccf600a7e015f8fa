#pragma once
// The todo_write tool: the model replaces the chat's whole todo list. The stored row is
// written first, then the run's current list, which the next model request's note shows; a
// call that fails changes neither.
#include <functional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_store/work_state.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// What a todo_write call needs of its turn.
struct TodoWriteCall {
  // The call's arguments as the model's reply wrote them (empty reads as {}). Read from the
  // text because a parsed object keeps only the last of a repeated key, and a todo that
  // names "content" twice is malformed.
  std::string_view arguments_text;
  // The run's cancel check, then the session's: the first error is the call's.
  std::function<Status()> recheck_session;
  AccountStore& store;
  std::string_view workspace_id;
  std::string_view chat_id;
};

// parse_todos of "todos" (arguments that repeat a key anywhere, or are not an object, give
// kTodosMalformed), then recheck_session and save_work_state, each failing with its own
// text. On success `current` becomes the new list and the result is
// todos_json of it. Blocks on the account database.
Result<Json> run_todo_write(const TodoWriteCall& call, std::vector<Todo>& current);

}  // namespace quarvel
