/*
 * Drives a chat-completions turn as a state machine fed one message at a time. A start message
 * supplies the history and tools and yields a streaming model request. sse chunks build up text,
 * reasoning and tool call fragments for each index. model_end turns them into an assistant
 * message, then finishes, asks the model again after steering, or asks for the first tool. Tools
 * are requested one at a time, each tool_result adds a tool message, and after the last one the
 * model is asked again. Any message out of place ends the conversation with an error.
 */
#include "conversation.hpp"

#include <utility>

#include "common/json.hpp"

namespace quarvel::harness {
namespace {

// The body's model is a placeholder: the core applies the chat's model settings.
constexpr const char* kModelPlaceholder = "quarvel-sabrel";

Json message_of(const char* type) { return Json{{"type", type}}; }

// A tool's result as the model reads it: text as it is (moved: it may be a whole file),
// anything else as compact JSON.
std::string result_text(Json& result) {
  if (result.is_string()) return std::move(result.get_ref<std::string&>());
  return quarvel::write_json(result);
}

// Appends a string fragment; null adds nothing, another type is refused.
bool append_fragment(std::string& to, const Json& fragment) {
  if (fragment.is_null()) return true;
  if (!fragment.is_string()) return false;
  to += fragment.get_ref<const std::string&>();
  return true;
}

// Lets callers probe nested fields of any JSON value, giving null for a non-object or a missing
// key.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::vector<Json> Conversation::on_message(Json message) {
  const Json* type = member(message, "type");
  // Once the phase is ended, every further message fails again; a type that doesn't fit the phase,
  // such as tool_result while streaming, also ends it.
  if (type == nullptr || !type->is_string() || phase_ == Phase::ended) return fail();
  const auto& name = type->get_ref<const std::string&>();
  if (name == "start" && phase_ == Phase::awaiting_start) return start(message);
  if (name == "sse" && phase_ == Phase::streaming) {
    const Json* data = member(message, "data");
    if (data == nullptr || !fold_chunk(*data)) return fail();
    return {};
  }
  if (name == "model_end" && phase_ == Phase::streaming) return end_of_reply(message);
  if (name == "tool_result" && phase_ == Phase::running_tools) return tool_result(message);
  return fail();
}

std::vector<Json> Conversation::start(Json& message) {
  auto messages = message.find("messages");
  auto tools = message.find("tools");
  // An absent, non-array or empty message list is refused; tools are optional, and a tools value
  // that isn't an array is ignored.
  if (messages == message.end() || !messages->is_array() || messages->empty()) return fail();
  messages_ = std::move(*messages);
  if (tools != message.end() && tools->is_array()) tools_ = std::move(*tools);
  return {model_request()};
}

Json Conversation::model_request() {
  Json body{{"model", kModelPlaceholder},
            {"messages", messages_},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}}};
  // Tools go into the body only when the start message listed some.
  if (!tools_.empty()) body["tools"] = tools_;
  // Each request starts a fresh reply, so the text, reasoning, call fragments and finish reason of
  // the previous reply are cleared.
  text_.clear();
  reasoning_.clear();
  fragments_.clear();
  finish_reason_.reset();
  phase_ = Phase::streaming;
  return Json{{"type", "model"}, {"body", std::move(body)}};
}

bool Conversation::fold_chunk(const Json& chunk) {
  const Json* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  if (choices->empty()) return true;  // the usage chunk
  // Only the first choice of a chunk is read.
  const Json& choice = choices->front();
  if (const Json* delta = member(choice, "delta"); delta != nullptr && !delta->is_null()) {
    if (const Json* content = member(*delta, "content"); content != nullptr && !append_fragment(text_, *content)) {
      return false;
    }
    if (const Json* reasoning = member(*delta, "reasoning_content");
        reasoning != nullptr && !append_fragment(reasoning_, *reasoning)) {
      return false;
    }
    if (const Json* calls = member(*delta, "tool_calls"); calls != nullptr && !calls->is_null()) {
      if (!calls->is_array()) return false;
      for (const Json& call : *calls) {
        const Json* index = member(call, "index");
        if (index == nullptr || !index->is_number_integer()) return false;
        // Fragments are keyed by the call's index, so one call split over chunks builds up in one
        // entry; e.g. arguments '{"pa' then 'th":1}' at index 0 join into '{"path":1}'.
        CallFragments& fragments = fragments_[index->get<long long>()];
        // The first id seen for an index is kept and later ones are ignored.
        if (const Json* id = member(call, "id"); id != nullptr && id->is_string() && fragments.id.empty()) {
          fragments.id = id->get<std::string>();
        }
        if (const Json* function = member(call, "function"); function != nullptr && !function->is_null()) {
          const Json* name = member(*function, "name");
          const Json* arguments = member(*function, "arguments");
          if ((name != nullptr && !append_fragment(fragments.name, *name)) ||
              (arguments != nullptr && !append_fragment(fragments.arguments, *arguments))) {
            return false;
          }
        }
      }
    }
  }
  // The last string finish_reason wins; a null one leaves the earlier value.
  if (const Json* reason = member(choice, "finish_reason"); reason != nullptr && reason->is_string()) {
    finish_reason_ = reason->get<std::string>();
  }
  return true;
}

bool Conversation::take_steering(const Json& message) {
  const Json* steering = member(message, "steering");
  if (steering == nullptr || steering->is_null()) return true;  // a sub-agent gets none
  if (!steering->is_array()) return false;
  for (const Json& text : *steering) {
    if (!text.is_string()) return false;
    steering_.push_back(text.get<std::string>());
  }
  return true;
}

std::vector<Json> Conversation::end_of_reply(const Json& message) {
  if (!take_steering(message)) return fail();
  Json assistant{{"role", "assistant"}, {"content", text_}};
  if (!reasoning_.empty()) assistant["reasoning_content"] = reasoning_;
  calls_.clear();
  next_call_ = 0;
  // Calls are built only when the reply finished with tool_calls; fragments streamed under any
  // other finish reason are dropped at the next request.
  if (finish_reason_ == "tool_calls") {
    Json listed = Json::array();
    for (auto& [index, fragments] : fragments_) {  // ascending index order
      Json arguments = Json::object();
      // Empty arguments count as {}; text that doesn't parse becomes null and, like a non-object
      // or a call with no name, fails the reply.
      if (!fragments.arguments.empty()) {
        auto parsed = quarvel::parse_json(fragments.arguments);
        arguments = parsed ? std::move(*parsed) : Json();
      }
      if (!arguments.is_object() || fragments.name.empty()) return fail();
      // The assistant message keeps the raw argument text, while calls_ holds the parsed object
      // that is handed to the tool.
      listed.push_back(Json{{"id", fragments.id},
                            {"type", "function"},
                            {"function", {{"name", fragments.name}, {"arguments", fragments.arguments}}}});
      calls_.push_back(Call{fragments.id, fragments.name, std::move(arguments)});
    }
    if (!calls_.empty()) assistant["tool_calls"] = std::move(listed);
  }
  messages_.push_back(std::move(assistant));
  // With no calls, queued steering triggers a new model request; without steering the conversation
  // is done.
  if (calls_.empty()) {
    if (!steering_.empty()) return ask_model_after_steering();
    phase_ = Phase::ended;
    return {message_of("done")};
  }
  phase_ = Phase::running_tools;
  // next_call_ now points past the call just sent, so tool_result finds the call it answers at
  // next_call_ - 1.
  const Call& first = calls_[next_call_++];
  return {Json{{"type", "tool"}, {"name", first.name}, {"arguments", first.arguments}}};
}

std::vector<Json> Conversation::tool_result(Json& message) {
  auto result = message.find("result");
  if (result == message.end() || !take_steering(message)) return fail();
  // The running_tools phase is only entered after a call is sent, so next_call_ is at least 1
  // here.
  const Call& answered = calls_[next_call_ - 1];
  messages_.push_back(Json{{"role", "tool"}, {"tool_call_id", answered.id}, {"content", result_text(*result)}});
  if (next_call_ < calls_.size()) {
    const Call& next = calls_[next_call_++];
    return {Json{{"type", "tool"}, {"name", next.name}, {"arguments", next.arguments}}};
  }
  // After the last result, steering gathered from model_end and every tool_result is added before
  // the model is asked again.
  return ask_model_after_steering();
}

std::vector<Json> Conversation::ask_model_after_steering() {
  // Steering texts become user messages in arrival order, after the tool results.
  for (auto& text : steering_) messages_.push_back(Json{{"role", "user"}, {"content", std::move(text)}});
  steering_.clear();
  return {model_request()};
}

// Failure is final: the phase becomes ended and on_message answers every later message with
// another error.
std::vector<Json> Conversation::fail() {
  phase_ = Phase::ended;
  return {message_of("error")};
}

}  // namespace quarvel::harness
