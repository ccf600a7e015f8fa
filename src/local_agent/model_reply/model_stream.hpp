#pragma once
// The model gateway's streamed answer, read as checked chat-completion chunks.
//
// ModelStreamParser does the part that needs no network: it counts the body, splits it into
// events (event_stream.hpp) and checks every chunk; read_model_stream adds the session
// re-check and the pulling of body pieces. Every broken rule, and every failure to read,
// gives one text, kModelCallUnconfirmed: the gateway may have done (and billed) the call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_state.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/model_reply/event_stream.hpp"
#include "local_agent/model_reply/model_reply.hpp"

namespace quarvel {

inline constexpr std::string_view kModelCallUnconfirmed = "UNKNOWN: 模型调用结果未确认，请查看本轮记录和账户用量。";
std::string unconfirmed_call_text();

inline constexpr std::size_t kMaxModelStreamBytes = 16'777'216;
inline constexpr std::size_t kMaxModelStreamLineBytes = 1'048'576;
inline constexpr std::size_t kMaxModelEventDataBytes = 1'048'576;
inline constexpr std::uint64_t kMaxModelStreamEvents = 32'768;

// How the chunks of a piece are read: checked, with the parts that folding reads, or also
// with their whole value built, for callers that hand every chunk on.
enum class ChunkForm { checked, whole_value };

class ModelStreamParser {
 public:
  // Reads one body piece; chunks that pass join the queue. False at the first broken rule
  // (the outcome is then unconfirmed and the parser must not be fed again).
  bool feed(std::string_view piece, ChunkForm form = ChunkForm::checked);

  // The oldest queued chunk, if any: as checked, or as its whole value.
  std::optional<ModelChunk> take_model_chunk();
  std::optional<Json> take_chunk();
  bool has_chunk() const { return taken_ < queue_.size(); }
  // "[DONE]" was seen: nothing more is read.
  bool done() const { return done_; }

 private:
  bool on_event(std::string_view data, ChunkForm form);
  // Checks a chunk; with `read_parts`, copies into `out` what folding reads.
  template <class Value>
  bool check_chunk(const Value& chunk, ModelChunk& out, bool read_parts);
  template <class Value>
  bool check_usage(const Value& usage, std::size_t choices);

  EventStreamReader events_{{kMaxModelStreamLineBytes, kMaxModelEventDataBytes}};
  JsonTape tape_;  // the event being checked
  ModelChunk& front();
  void pop_front();
  std::vector<ModelChunk> queue_;  // from taken_ on, the chunks not yet taken
  std::size_t taken_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t event_count_ = 0;
  std::optional<std::string> first_id_;
  bool finished_ = false;    // a chunk with a finish reason was seen
  bool usage_seen_ = false;  // the usage chunk was seen
  bool done_ = false;
};

// An accepted answer of the gateway, positioned at the start of its body. Owned by the
// caller; dropping it abandons the HTTP transfer.
class ModelStream {
 public:
  ModelStream(HttpStream body, std::string access_id, std::shared_ptr<AuthState> auth)
      : body_(std::move(body)), access_id_(std::move(access_id)), auth_(std::move(auth)) {}

 private:
  friend Result<std::optional<Json>> read_model_stream(ModelStream&, std::stop_token,
                                                       std::chrono::steady_clock::time_point);
  friend Result<std::optional<ModelChunk>> read_model_chunk(ModelStream&, std::stop_token,
                                                             std::chrono::steady_clock::time_point);
  Result<std::optional<ModelChunk>> next(std::stop_token cancel, std::chrono::steady_clock::time_point deadline,
                                         ChunkForm form);

  HttpStream body_;
  std::string access_id_;
  std::shared_ptr<AuthState> auth_;
  ModelStreamParser parser_;
  bool failed_ = false;  // every later read repeats the failure
};

// The next checked chunk; nullopt once "[DONE]" has been read; else kModelCallUnconfirmed.
// Before every chunk it hands out, the session must still pass require_session. Blocks on
// the network on the calling thread. `cancel` and `deadline` end a wait at once (with the
// unconfirmed text): the caller, which raced them, names the reason. After an error the
// caller drops the stream.
Result<std::optional<Json>> read_model_stream(
    ModelStream& stream, std::stop_token cancel = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The same, the chunk as checked: for callers that only fold it (parse_model_reply) and
// need not build its whole value.
Result<std::optional<ModelChunk>> read_model_chunk(
    ModelStream& stream, std::stop_token cancel = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace quarvel
