/*
 * Builds each JSON message the core sends to the harness. The turn's data is moved in, and
 * steering is attached only to "model_end" and "tool_result".
 */
#include "local_agent/sidecar/sidecar_messages.hpp"

#include <utility>

namespace quarvel {
namespace {

Json with_steering(Json message, const SteeringTexts& steering) {
  // An engaged but empty list still adds the member; only an absent list leaves "steering" out.
  if (steering) message["steering"] = *steering;
  return message;
}

}  // namespace

Json start_message(Json messages, Json tools) {
  return Json{{"type", "start"}, {"messages", std::move(messages)}, {"tools", std::move(tools)}};
}

Json sse_message(Json chunk) { return Json{{"type", "sse"}, {"data", std::move(chunk)}}; }

Json model_end_message(const SteeringTexts& steering) {
  return with_steering(Json{{"type", "model_end"}}, steering);
}

Json tool_result_message(Json result, const SteeringTexts& steering) {
  return with_steering(Json{{"type", "tool_result"}, {"result", std::move(result)}}, steering);
}

Json tool_error_result(std::string_view text) { return Json{{"error", text}}; }

}  // namespace quarvel
