// The turn's work items: questions put to the user and the chat's todo list.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/work/questions.hpp"
#include "local_agent/work/todo_write.hpp"

namespace quarvel {
namespace {

// A call lent without the turn's store or list (a unit test of the table).
constexpr std::string_view kTodosUnavailable = "任务清单不可用";

// additionalProperties false makes the schema reject any member not listed in properties.
Json closed_object(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// array_of and text_schema build fresh values on each call, so every schema that uses them gets
// its own copy.
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json text_schema() { return Json{{"type", "string"}}; }

Json ask_user_question_definition(const ToolOffer&) {
  // An option needs only a label. A question needs an id and its text; header, multi_select and
  // options may be left out.
  const Json option =
      closed_object(Json{{"label", text_schema()}, {"description", text_schema()}}, Json::array({"label"}));
  const Json question = closed_object(Json{{"id", text_schema()},
                                           {"header", text_schema()},
                                           {"question", text_schema()},
                                           {"multi_select", {{"type", "boolean"}}},
                                           {"options", array_of(option)}},
                                      Json::array({"id", "question"}));
  return build_tool_definition("ask_user_question", "需要用户决定时询问具体问题，支持选项或自由输入。",
                               Json{{"questions", array_of(question)}}, {"questions"});
}

Json todo_write_definition(const ToolOffer&) {
  const Json todo = closed_object(
      Json{{"content", text_schema()},
           {"status", {{"type", "string"}, {"enum", Json::array({"pending", "in_progress", "completed"})}}}},
      Json::array({"content", "status"}));
  return build_tool_definition("todo_write", "记录完整的任务清单。", Json{{"todos", array_of(todo)}}, {"todos"});
}

// The page shows both outcomes as they are: the answers, and the list it draws as a checklist.
ToolSummary whole_value(const Json&, const Json& value) { return {"completed", value}; }

Result<Json> run_ask_user_question(const ToolExecution& call) {
  // The user's answers come back through call.review under the tool's own name, and
  // ask_user_question turns them into the result.
  return ask_user_question(call.arguments, [&call](const Json& details) { return call.review(call.name, details); });
}

// The row first, then the run's list, which the next model request's note shows.
Result<Json> run_todo_write_call(const ToolExecution& call) {
  if (call.store == nullptr || call.todos == nullptr) return fail(std::string(kTodosUnavailable));
  return run_todo_write(
      TodoWriteCall{call.arguments_text, [&call] { return recheck_session(call); }, *call.store, call.workspace_id,
                    call.chat_id},
      *call.todos);
}

Result<ReviewCard> question_card(const Json& details) {
  // The body text is empty. The questions member, or null when it is missing, goes into the card's
  // fourth field.
  return ReviewCard{"回答问题", "", false, member_or_null(details, "questions"), nullptr};
}

// Neither entry is local. Only ask_user_question has a review card, and that card is how the
// questions reach the user.
constexpr std::array kTools = {
    ToolEntry{.name = "ask_user_question",
              .family = ToolFamily::kWork,
              .built = true,
              .definition = ask_user_question_definition,
              .review_card = question_card,
              .summary = whole_value,
              .note = note_local_use,
              .run = run_ask_user_question},
    ToolEntry{.name = "todo_write",
              .family = ToolFamily::kWork,
              .built = true,
              .definition = todo_write_definition,
              .summary = whole_value,
              .note = note_local_use,
              .run = run_todo_write_call},
};

}  // namespace

std::span<const ToolEntry> work_tools() { return kTools; }

}  // namespace quarvel
