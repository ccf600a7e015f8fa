#pragma once
// A chat's todo list as stored in local_agent_work: {"todos":[{"content","status"},...]}.
// Written by the agent's todo tool; read here for the chat view and each turn's start.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

struct Todo {
  std::string content;
  std::string status;
};

// The chat's stored list; a chat without a row has an empty one. The caller holds the
// connection lock. A stored text is read by these rules: an object whose one "todos" holds
// an array of todos (other members ignored); a todo is an object with exactly "content" and
// "status", both text, or an array of exactly those two texts. A database failure or a
// text that breaks the rules gives the database's or the reader's text.
Result<std::vector<Todo>> load_work_state(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id);

// {"todos":[{"content","status"},...]} in list order.
Json todos_json(const std::vector<Todo>& todos);

// The note on the list that heads every model request of a turn: a fixed sentence, the
// list as a compact JSON array of {"content","status"} ("[]" when empty), a line feed.
std::string todo_prompt_text(const std::vector<Todo>& todos);

}  // namespace quarvel
