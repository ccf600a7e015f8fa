#pragma once
// One model call's reply, folded together from the stream's chunks: the answer text, the
// tool calls while they arrive and once finished, and the finish reason's verdict. The core
// and our harness fold the stream with this one reader.
//
// A reply is a final answer when `complete` is set and `tool_calls` is empty, a request for
// tools when `tool_calls` is not empty. After an error the reply keeps what it collected;
// callers end the model call at the first error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kModelReplyMalformed = "模型返回的工具调用或回复格式无效";
inline constexpr std::string_view kModelReplyTooLarge = "模型回复或工具参数超过本轮上限";
inline constexpr std::string_view kToolCallNotInReply = "本机智能体请求的操作与本轮模型调用不一致";

inline constexpr std::size_t kMaxReplyTextBytes = 2'097'152;
inline constexpr std::size_t kMaxToolNameBytes = 64;
inline constexpr std::size_t kMaxToolArgumentsBytes = 131'072;
inline constexpr std::size_t kMaxToolCallIdBytes = 128;
inline constexpr std::uint64_t kMaxToolCallsPerReply = 16;  // indexes 0 to 15

struct ToolCall {
  std::string name;
  Json arguments;  // always an object
  std::string id;
  std::string arguments_text;  // the arguments as the model wrote them ("" for none)
};

struct PendingToolCall {
  std::string id;  // empty until a fragment names it
  std::string name;
  std::string arguments;  // JSON text as it arrives
};

struct ModelReply {
  std::string text;
  // "reasoning_content" of the deltas, for the harness to hand back. Not checked: a piece
  // that is no string, or that would pass kMaxReplyTextBytes, is left out.
  std::string reasoning;
  std::vector<ToolCall> tool_calls;                  // in index order, set by a "tool_calls" finish
  std::map<std::uint64_t, PendingToolCall> pending;  // by index, still arriving
  bool finished = false;
  bool complete = false;  // ended with usable text ("stop" or "length")
};

// One chunk of the model stream as the stream reader checked it: the event's text, and the
// parts of its choice that a reply is folded from, read while checking it; or, when the
// reader built it, its whole value alone.
struct ModelChunk {
  // How a text member of the chunk stood: missing or null, a string, or something else.
  enum class Text : std::uint8_t { none, string, other };

  std::string data;          // the event's data, a JSON object, unless `value` holds it read
  std::size_t choices = 0;   // 1, or 0 for the usage chunk
  Text content = Text::none; // "choices/0/delta/content"
  std::string content_text;
  bool reasoning = false;    // "choices/0/delta/reasoning_content" is a string
  std::string reasoning_text;
  Json tool_calls;                          // "choices/0/delta/tool_calls", null when missing
  std::optional<std::string> finish_reason; // "choices/0/finish_reason" when a string

  std::optional<Json> value;  // the whole value, when the reader built it

  // The whole value, read from `data` when it was not built (the text passed the same
  // reader's rules).
  Result<Json> json() const& { return value ? Result<Json>(*value) : parse_json(data); }
  Result<Json> json() && { return value ? Result<Json>(std::move(*value)) : parse_json(data); }
};

// The appending rule of the text, the tool names and the arguments: null adds nothing; a
// string is appended while the buffer stays within `cap` (else kModelReplyTooLarge); any
// other type is kModelReplyMalformed.
Status append_reply_text(const Json& value, std::string& buffer, std::size_t cap);

// Folds one checked chunk into the reply; both forms fold a chunk alike.
Status parse_model_reply(ModelReply& reply, const Json& chunk);
Status parse_model_reply(ModelReply& reply, const ModelChunk& chunk);

// Marks the reply finished and settles its pending tool calls by the reason.
Status record_finish_reason(ModelReply& reply, std::string_view reason);

// Removes the first finished tool call with this name and these arguments, compared
// structurally and strictly: 1 and 1.0 differ, and so do 1 and "1". Each call of a reply can
// be taken once; kToolCallNotInReply when none matches. Gives the call's arguments as the
// model wrote them: a parsed object keeps only the last of a repeated key.
Result<std::string> take_pending_tool_call(ModelReply& reply, std::string_view name, const Json& arguments);

}  // namespace quarvel
