/*
 * Enforces the order of a turn between harness and model: a model call comes first, then the tool
 * calls that reply asked for, each taken once. After that comes either another model call or,
 * after a final reply with text, done. accept dispatches on the message's type, and only the tool
 * path changes state. reply_finished is the only place that records a reply, so it must run after
 * each model call before the next message is judged.
 */
#include "local_agent/sidecar/harness_exchange.hpp"

#include <algorithm>
#include <utility>

#include "local_agent/sidecar/sidecar_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

}  // namespace

HarnessExchange::HarnessExchange(std::set<std::string, std::less<>> catalogue) : catalogue_(std::move(catalogue)) {}

Result<HarnessRequest> HarnessExchange::accept(Json message, const ExchangeBudget& budget) {
  // Anything that is not an object with a string "type" is refused as invalid.
  if (!message.is_object()) return refuse(sidecar_text::kInvalidRequest);
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return refuse(sidecar_text::kInvalidRequest);
  const std::string name = type->get<std::string>();
  if (name == "model") return accept_model(message, budget);
  if (name == "tool") return accept_tool(message, budget);
  if (name == "done") {
    if (auto done = accept_done(); !done) return std::unexpected(done.error());
    return HarnessRequest{HarnessRequest::Kind::done, {}, {}, {}};
  }
  // A harness-reported error ends the turn with the fixed harness-failure text; the message's own
  // content is not used.
  if (name == "error") return refuse(sidecar_text::kHarnessFailed);
  return refuse(sidecar_text::kInvalidRequest);
}

Result<HarnessRequest> HarnessExchange::accept_model(Json& message, const ExchangeBudget& budget) const {
  if (!budget.model_call_allowed) return refuse(sidecar_text::kModelCallsSpent);
  // Before the first reply any model call is allowed; after one, it is allowed only once every
  // tool call of that reply has been taken and the reply was not final.
  if (model_called_ && (!waiting_.empty() || final_answer_)) return refuse(sidecar_text::kInvalidRequest);
  auto body = message.find("body");
  if (body == message.end()) return refuse(sidecar_text::kInvalidRequest);
  // The turn driver refreshes the first message's content in place, so it must be text.
  static const Json::json_pointer kFirstContent("/messages/0/content");
  const bool has_first_content = body->contains(kFirstContent);
  if (has_first_content && !body->at(kFirstContent).is_string()) return refuse(sidecar_text::kInvalidRequest);
  // On the last allowed call, the first message's content must be present, not only be text when
  // present.
  if (budget.last_model_call && !has_first_content) return refuse(sidecar_text::kInvalidRequest);
  // The body is moved out of the message, which accept received by value.
  return HarnessRequest{HarnessRequest::Kind::model, std::move(*body), {}, {}};
}

Result<HarnessRequest> HarnessExchange::accept_tool(const Json& message, const ExchangeBudget& budget) {
  if (!model_called_ || !budget.tools_allowed) return refuse(sidecar_text::kToolsNotAllowed);
  auto name = message.find("name");
  auto arguments = message.find("arguments");
  if (name == message.end() || !name->is_string() || arguments == message.end() || !arguments->is_object()) {
    return refuse(sidecar_text::kInvalidRequest);
  }
  const auto& tool = name->get_ref<const std::string&>();
  // A name outside the turn's catalogue is invalid even if the reply asked for it.
  if (!catalogue_.contains(tool)) return refuse(sidecar_text::kInvalidRequest);
  // Matched by name and equal arguments, in any order. Example: for a reply asking A {"x":1} and B
  // {}, the harness may send B then A, but a second A finds no waiting match and gets
  // kToolCallMismatch.
  auto call = std::find_if(waiting_.begin(), waiting_.end(), [&](const ReplyToolCall& waiting) {
    return waiting.name == tool && waiting.arguments == *arguments;
  });
  if (call == waiting_.end()) return refuse(sidecar_text::kToolCallMismatch);
  HarnessRequest request{HarnessRequest::Kind::tool, {}, call->name, std::move(call->arguments)};
  // Erasing the matched call is what lets done and the next model call through once the list is
  // empty.
  waiting_.erase(call);
  return request;
}

Status HarnessExchange::accept_done() const {
  // done is valid only after a final reply whose tool calls are all taken; a final reply without
  // text gets its own refusal.
  if (!model_called_ || !final_answer_ || !waiting_.empty()) return refuse(sidecar_text::kInvalidRequest);
  if (!has_text_) return refuse(sidecar_text::kNoVisibleAnswer);
  return {};
}

void HarnessExchange::reply_finished(ReplyOutline reply, bool steering_handed_over) {
  model_called_ = true;
  waiting_ = std::move(reply.tool_calls);
  // Steering texts handed over with the reply make the harness call the model again, so the reply
  // cannot count as final; a reply with tool calls never does.
  final_answer_ = reply.final_answer && waiting_.empty() && !steering_handed_over;
  has_text_ = reply.has_text;
}

}  // namespace quarvel
