#include "local_agent/work/todo_write.hpp"

#include <string>
#include <utility>

namespace quarvel {
namespace {

// The "todos" member of the arguments, null when the arguments are not an object or lack it.
Result<Json> todos_argument(std::string_view arguments_text) {
  if (arguments_text.empty()) return Json(nullptr);
  // Duplicate keys are refused at parse time, so a key repeated anywhere in the arguments fails
  // with kTodosMalformed instead of keeping its last value.
  auto arguments = parse_json(arguments_text, {.allow_duplicate_keys = false});
  if (!arguments) return fail(std::string(kTodosMalformed));
  if (!arguments->is_object()) return Json(nullptr);
  auto todos = arguments->find("todos");
  if (todos == arguments->end()) return Json(nullptr);
  return std::move(*todos);
}

}  // namespace

Result<Json> run_todo_write(const TodoWriteCall& call, std::vector<Todo>& current) {
  auto value = todos_argument(call.arguments_text);
  if (!value) return fail(value.error());
  auto todos = parse_todos(*value);
  if (!todos) return fail(todos.error());
  // The recheck comes after parsing and before the save, so a cancelled run writes nothing.
  if (auto go_on = call.recheck_session(); !go_on) return fail(go_on.error());
  if (auto saved = save_work_state(*todos, call.store, call.workspace_id, call.chat_id); !saved) {
    return fail(saved.error());
  }
  current = std::move(*todos);
  return todos_json(current);
}

}  // namespace quarvel
