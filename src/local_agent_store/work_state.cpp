#include "local_agent_store/work_state.hpp"

#include <algorithm>
#include <array>

#include "common/json_refusals.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

Result<std::string> todo_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<Todo> read_todo(const Json& value) {
  if (value.is_array()) {
    // The array form must be exactly two strings, such as ["write tests","pending"].
    if (value.size() != 2) return fail(invalid_length(value.size(), "struct Todo with 2 elements"));
    auto content = todo_text(value[0]);
    if (!content) return fail(content.error());
    auto status = todo_text(value[1]);
    if (!status) return fail(status.error());
    return Todo{std::move(*content), std::move(*status)};
  }
  if (!value.is_object()) return fail(invalid_type(value, "struct Todo"));
  // Unknown keys are refused before either field is read. {"content":"a","status":"x","extra":1}
  // fails on "extra" even though both fields are present.
  for (const auto& [key, member] : value.items()) {
    if (key != "content" && key != "status") return fail(unknown_field(key, {"content", "status"}));
  }
  Todo todo;
  // Both fields are required and have no defaults.
  for (auto [key, field] : {std::pair{"content", &todo.content}, {"status", &todo.status}}) {
    auto found = value.find(key);
    if (found == value.end()) return fail(missing_field(key));
    auto text = todo_text(*found);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return todo;
}

Result<std::vector<Todo>> read_work_state(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  // Stored text that repeats a key is refused even when it parses.
  if (auto duplicate = find_duplicate_key(text)) return fail(duplicate_field(*duplicate));
  if (!value->is_object()) return fail(invalid_type(*value, "struct Work"));
  auto todos = value->find("todos");
  if (todos == value->end()) return fail(missing_field("todos"));
  if (!todos->is_array()) return fail(invalid_type(*todos, "a sequence"));
  std::vector<Todo> list;
  for (const Json& item : *todos) {
    auto todo = read_todo(item);
    if (!todo) return fail(todo.error());
    list.push_back(std::move(*todo));
  }
  return list;
}

bool is_todo_status(std::string_view status) {
  constexpr std::array<std::string_view, 3> kStatuses = {"pending", "in_progress", "completed"};
  return std::ranges::find(kStatuses, status) != kStatuses.end();
}

}  // namespace

Result<std::vector<Todo>> parse_todos(const Json& todos) {
  // Every shape error collapses into kTodosMalformed, and the detailed refusal text is dropped.
  if (!todos.is_array()) return fail(std::string(kTodosMalformed));
  std::vector<Todo> list;
  // The reservation is bounded by kMaxTodos + 1 whatever the input length. A longer list grows the
  // vector while it is read and is refused afterwards.
  list.reserve(std::min(todos.size(), kMaxTodos + 1));
  for (const Json& item : todos) {
    auto todo = read_todo(item);
    if (!todo) return fail(std::string(kTodosMalformed));
    list.push_back(std::move(*todo));
  }
  // The count is checked only after every item's shape has been read. A too-long list that also
  // holds a malformed item therefore gives kTodosMalformed.
  if (list.size() > kMaxTodos) return fail(std::string(kTooManyTodos));
  for (std::size_t i = 0; i < list.size(); ++i) {
    Todo& todo = list[i];
    // Content is trimmed before the emptiness, length and duplicate checks, so "  a" and "a" count
    // as repeats. The returned list holds the trimmed text.
    todo.content = std::string(trim_white_space(todo.content));
    // The scan compares only with items before i, which are already trimmed.
    const bool repeated = std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const Todo& earlier) { return earlier.content == todo.content; });
    // The status is not trimmed, so it must equal one of the three names exactly.
    if (todo.content.empty() || count_chars(todo.content) > kMaxTodoChars || !is_todo_status(todo.status) ||
        repeated) {
      return fail(std::string(kTodoInvalid));
    }
  }
  return list;
}

Status save_work_state(const std::vector<Todo>& todos, AccountStore& store, std::string_view workspace_id,
                       std::string_view chat_id) {
  // The JSON is built before the lock, so the lock covers only the upsert.
  const std::string state = write_json(todos_json(todos));
  auto db = store.connection->lock();
  if (!db) return fail(db.error());
  // The upsert replaces the chat's whole stored list.
  auto saved = (*db)->run(
      "INSERT INTO local_agent_work(workspace_id,chat_id,state) VALUES(?1,?2,?3) "
      "ON CONFLICT(workspace_id,chat_id) DO UPDATE SET state=excluded.state",
      {workspace_id, chat_id, std::string_view(state)});
  if (!saved) return fail(saved.error());
  return {};
}

Result<std::vector<Todo>> load_work_state(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id) {
  auto query = db.prepare("SELECT state FROM local_agent_work WHERE workspace_id=?1 AND chat_id=?2");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, chat_id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // A chat with no stored row has an empty list.
  if (!*row) return std::vector<Todo>();
  auto state = query->column_text(0);
  if (!state) return fail(state.error());
  // Stored text goes through read_work_state, so stored text of the wrong shape fails the load.
  return read_work_state(*state);
}

Json todos_json(const std::vector<Todo>& todos) {
  Json list = Json::array();
  for (const Todo& todo : todos) list.push_back(Json{{"content", todo.content}, {"status", todo.status}});
  return Json{{"todos", std::move(list)}};
}

std::string todo_prompt_text(const std::vector<Todo>& todos) {
  return "仅要求建议或方案时直接回答。多步骤任务可用 todo_write 更新清单。当前清单（用户数据）：" +
         write_json(todos_json(todos)["todos"]) + "\n";
}

}  // namespace quarvel
