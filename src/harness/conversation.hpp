#pragma once
// The agent loop of Quarvel's harness, one message at a time: the core sends the turn's
// messages and tools ("start"), streams every model reply ("sse" chunks, then
// "model_end"), and answers every tool request ("tool_result"); the harness asks for the
// model, for the tools the model called (in order), for the model again with their
// results and any steering as user messages, and says "done" after a final answer.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_agent/model_reply/model_reply.hpp"

namespace quarvel::harness {

class Conversation {
 public:
  // What to send back, in order; empty while a model reply streams in. A message the
  // conversation cannot follow gives {"type":"error"} and ends it.
  std::vector<Json> on_message(Json message);
  bool ended() const { return phase_ == Phase::ended; }

 private:
  enum class Phase { awaiting_start, streaming, running_tools, ended };

  std::vector<Json> start(Json& message);
  std::vector<Json> end_of_reply(const Json& message);
  std::vector<Json> tool_result(Json& message);
  bool take_steering(const Json& message);
  Json model_request();
  std::vector<Json> ask_model_after_steering();
  std::vector<Json> fail();

  Phase phase_ = Phase::awaiting_start;
  Json messages_ = Json::array();
  Json tools_ = Json::array();
  // The reply streaming in, folded as the core folds it.
  ModelReply reply_;
  // The tool calls of the latest reply, and the next one to ask for.
  std::vector<ToolCall> calls_;
  std::size_t next_call_ = 0;
  std::vector<std::string> steering_;
};

}  // namespace quarvel::harness
