#include "local_agent/work/work_tool_definitions.hpp"

#include "local_agent/tool_definitions.hpp"

namespace quarvel {
namespace {

// additionalProperties false makes any key outside `properties` invalid under the schema.
Json closed_object(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

}  // namespace

Json work_tool_definitions() {
  const Json text = {{"type", "string"}};
  // An option needs only its label; the description may be left out.
  const Json option = closed_object(Json{{"label", text}, {"description", text}}, Json::array({"label"}));
  const Json question = closed_object(Json{{"id", text},
                                           {"header", text},
                                           {"question", text},
                                           {"multi_select", {{"type", "boolean"}}},
                                           {"options", array_of(option)}},
                                      Json::array({"id", "question"}));
  const Json todo = closed_object(
      Json{{"content", text},
           {"status", {{"type", "string"}, {"enum", Json::array({"pending", "in_progress", "completed"})}}}},
      Json::array({"content", "status"}));

  Json definitions = Json::array();
  definitions.push_back(build_tool_definition("ask_user_question", "需要用户决定时询问具体问题，支持选项或自由输入。",
                                              Json{{"questions", array_of(question)}}, {"questions"}));
  definitions.push_back(
      build_tool_definition("todo_write", "记录完整的任务清单。", Json{{"todos", array_of(todo)}}, {"todos"}));
  return definitions;
}

}  // namespace quarvel
