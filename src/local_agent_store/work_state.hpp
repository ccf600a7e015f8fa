#pragma once
// A chat's todo list as stored in local_agent_work: {"todos":[{"content","status"},...]}.
// Written by the agent's todo tool; read for the chat view and at each turn's start.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kTodosMalformed = "任务清单格式无效";
inline constexpr std::string_view kTooManyTodos = "一次最多列出 32 个步骤";
inline constexpr std::string_view kTodoInvalid = "请使用简短、唯一的步骤及有效进度";

inline constexpr std::size_t kMaxTodos = 32;
inline constexpr std::size_t kMaxTodoChars = 240;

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

// The list the todo tool was given ("todos" of its arguments; null when missing). Each todo
// is read by the stored text's rules (kTodosMalformed), at most 32 of them (kTooManyTodos);
// then each content is trimmed and must hold 1 to 240 characters, be unique in the list and
// carry the status "pending", "in_progress" or "completed" (kTodoInvalid). An empty array
// is a valid, empty list.
Result<std::vector<Todo>> parse_todos(const Json& todos);

// Replaces the chat's stored list (one upsert under the connection lock). A chat that does
// not exist fails on its foreign key; database failures and a poisoned lock give their
// own texts.
Status save_work_state(const std::vector<Todo>& todos, AccountStore& store, std::string_view workspace_id,
                       std::string_view chat_id);

// {"todos":[{"content","status"},...]} in list order.
Json todos_json(const std::vector<Todo>& todos);

// The note on the list that heads every model request of a turn: a fixed sentence, the
// list as a compact JSON array of {"content","status"} ("[]" when empty), a line feed.
std::string todo_prompt_text(const std::vector<Todo>& todos);

}  // namespace quarvel
