// The turn's work items: questions put to the user and the chat's todo list.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

Json closed_object(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json text_schema() { return Json{{"type", "string"}}; }

Json ask_user_question_definition(const ToolOffer&) {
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

Result<ReviewCard> question_card(const Json& details) {
  return ReviewCard{"回答问题", "", false, member_or_null(details, "questions"), nullptr};
}

constexpr std::array kTools = {
    ToolEntry{.name = "ask_user_question",
              .family = ToolFamily::kWork,
              .definition = ask_user_question_definition,
              .review_card = question_card,
              .note = note_local_use,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "todo_write",
              .family = ToolFamily::kWork,
              .definition = todo_write_definition,
              .note = note_local_use,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> work_tools() { return kTools; }

}  // namespace quarvel
