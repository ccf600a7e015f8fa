/*
 * Runs Conversation as a phase machine: awaiting_start, then streaming, then running_tools and
 * streaming again as long as the model calls tools, then ended. Each on_message accepts only the
 * message type its phase expects; any other message ends the conversation with an error. messages_
 * grows into the transcript: start seeds it, each finished reply adds an assistant message, each
 * tool result adds a tool message, and steering texts are added as user messages just before the
 * next model request. Tool calls are asked for one at a time, with next_call_ indexing calls_.
 */
#include "harness/conversation.hpp"

#include <utility>

#include "common/json_members.hpp"

namespace quarvel::harness {
namespace {

// The body's model is a placeholder: the core applies the chat's model settings.
constexpr const char* kModelPlaceholder = "quarvel-sabrel";

Json message_of(const char* type) { return Json{{"type", type}}; }

// A tool's result as the model reads it: text as it is (moved: it may be a whole file),
// anything else as compact JSON.
std::string result_text(Json& result) {
  // The moved-from result is left empty; this is harmless because on_message owns its message by
  // value.
  if (result.is_string()) return std::move(result.get_ref<std::string&>());
  return write_json(result);
}

}  // namespace

std::vector<Json> Conversation::on_message(Json message) {
  const Json* type = find_member(message, "type");
  // Once ended, every further message answers error again.
  if (type == nullptr || !type->is_string() || phase_ == Phase::ended) return fail();
  const auto& name = type->get_ref<const std::string&>();
  if (name == "start" && phase_ == Phase::awaiting_start) return start(message);
  if (name == "sse" && phase_ == Phase::streaming) {
    const Json* data = find_member(message, "data");
    // Each chunk folds into reply_; nothing is sent back while the stream runs.
    if (data == nullptr || !parse_model_reply(reply_, *data)) return fail();
    return {};
  }
  if (name == "model_end" && phase_ == Phase::streaming) return end_of_reply(message);
  if (name == "tool_result" && phase_ == Phase::running_tools) return tool_result(message);
  return fail();
}

std::vector<Json> Conversation::start(Json& message) {
  auto messages = message.find("messages");
  auto tools = message.find("tools");
  // Messages must be a non-empty array; tools that are missing or not an array are ignored,
  // leaving tools_ empty.
  if (messages == message.end() || !messages->is_array() || messages->empty()) return fail();
  messages_ = std::move(*messages);
  if (tools != message.end() && tools->is_array()) tools_ = std::move(*tools);
  return {model_request()};
}

// messages_ and tools_ are copied into the body because later requests need them again; tools is
// left out when empty.
Json Conversation::model_request() {
  Json body{{"model", kModelPlaceholder},
            {"messages", messages_},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}}};
  if (!tools_.empty()) body["tools"] = tools_;
  // Resetting reply_ makes the next stream fold from nothing.
  reply_ = ModelReply{};
  phase_ = Phase::streaming;
  return Json{{"type", "model"}, {"body", std::move(body)}};
}

bool Conversation::take_steering(const Json& message) {
  const Json* steering = find_member(message, "steering");
  if (steering == nullptr || steering->is_null()) return true;  // a sub-agent gets none
  // Any non-string entry fails the message; texts already pushed are dropped with the ended
  // conversation.
  if (!steering->is_array()) return false;
  for (const Json& text : *steering) {
    if (!text.is_string()) return false;
    steering_.push_back(text.get<std::string>());
  }
  return true;
}

std::vector<Json> Conversation::end_of_reply(const Json& message) {
  if (!take_steering(message)) return fail();
  Json assistant{{"role", "assistant"}, {"content", reply_.text}};
  if (!reply_.reasoning.empty()) assistant["reasoning_content"] = reply_.reasoning;
  // The reply's calls, in index order, once a "tool_calls" finish settled them.
  calls_ = std::move(reply_.tool_calls);
  next_call_ = 0;
  if (!calls_.empty()) {
    Json listed = Json::array();
    for (const ToolCall& call : calls_) {
      listed.push_back(Json{{"id", call.id},
                            {"type", "function"},
                            {"function", {{"name", call.name}, {"arguments", call.arguments_text}}}});
    }
    assistant["tool_calls"] = std::move(listed);
  }
  messages_.push_back(std::move(assistant));
  // With no tool calls, pending steering sends the model another request instead of finishing.
  if (calls_.empty()) {
    if (!steering_.empty()) return ask_model_after_steering();
    phase_ = Phase::ended;
    return {message_of("done")};
  }
  phase_ = Phase::running_tools;
  // After the first call is sent, next_call_ is 1. With three calls, results for calls 0 and 1
  // each trigger the next call; the result for call 2 leaves next_call_ at 3, equal to the size,
  // and the model is asked again.
  const ToolCall& first = calls_[next_call_++];
  return {Json{{"type", "tool"}, {"name", first.name}, {"arguments", first.arguments}}};
}

std::vector<Json> Conversation::tool_result(Json& message) {
  auto result = message.find("result");
  if (result == message.end() || !take_steering(message)) return fail();
  // next_call_ - 1 is the call most recently sent, which is the one this result answers.
  const ToolCall& answered = calls_[next_call_ - 1];
  messages_.push_back(Json{{"role", "tool"}, {"tool_call_id", answered.id}, {"content", result_text(*result)}});
  if (next_call_ < calls_.size()) {
    const ToolCall& next = calls_[next_call_++];
    return {Json{{"type", "tool"}, {"name", next.name}, {"arguments", next.arguments}}};
  }
  return ask_model_after_steering();
}

std::vector<Json> Conversation::ask_model_after_steering() {
  for (auto& text : steering_) messages_.push_back(Json{{"role", "user"}, {"content", std::move(text)}});
  // The moved-out texts are cleared so the same steering is not sent twice.
  steering_.clear();
  return {model_request()};
}

std::vector<Json> Conversation::fail() {
  phase_ = Phase::ended;
  return {message_of("error")};
}

}  // namespace quarvel::harness
