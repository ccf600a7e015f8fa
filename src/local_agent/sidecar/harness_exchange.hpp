#pragma once
// The core's judgement of what the harness asks for, message by message: the harness
// decides what to do next, and the core does it only when the request agrees with the
// latest model reply, the turn's tool catalogue and the caller's budgets. Used by the turn
// driver; the sub-agent loop has acceptance rules of its own.
//
// Thread: one per exchange, used by the task that conducts it.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// What the exchange must know of a finished model reply.
struct ReplyToolCall {
  std::string name;
  Json arguments;  // an object
};

struct ReplyOutline {
  std::vector<ReplyToolCall> tool_calls;  // in the reply's order
  bool final_answer = false;              // complete, without tool calls
  bool has_text = false;                  // the answer has text to show
};

// The caller's budgets at the moment a message is judged.
struct ExchangeBudget {
  bool model_call_allowed = true;  // false once the last allowed model call has been made
  bool last_model_call = false;    // the next model call would be the last allowed one
  bool tools_allowed = true;       // the step budget still allows tool calls
};

struct HarnessRequest {
  enum class Kind { model, tool, done };
  Kind kind;
  Json body;              // model: the chat-completion request the harness wants made
  std::string tool_name;  // tool
  Json arguments;         // tool: an object
};

class HarnessExchange {
 public:
  explicit HarnessExchange(std::set<std::string, std::less<>> catalogue);

  // Judges one message from the harness. An accepted "tool" takes its call out of the
  // waiting ones. The error is the text the turn ends with, also for "error".
  Result<HarnessRequest> accept(Json message, const ExchangeBudget& budget);

  // After a model call's stream has ended and "model_end" went out. A final answer that
  // steering texts came with is no longer final: the harness asks for the model again.
  void reply_finished(ReplyOutline reply, bool steering_handed_over);

  bool model_called() const { return model_called_; }
  std::size_t waiting_tool_calls() const { return waiting_.size(); }

 private:
  Result<HarnessRequest> accept_model(Json& message, const ExchangeBudget& budget) const;
  Result<HarnessRequest> accept_tool(const Json& message, const ExchangeBudget& budget);
  Status accept_done() const;

  std::set<std::string, std::less<>> catalogue_;
  bool model_called_ = false;
  std::vector<ReplyToolCall> waiting_;
  bool final_answer_ = false;
  bool has_text_ = false;
};

}  // namespace quarvel
