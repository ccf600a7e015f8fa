/*
 * Checks the gateway's streamed chat-completion body chunk by chunk and hands out the chunks that
 * pass. ModelStream::next loops: it re-checks the session, hands out a queued chunk if there is
 * one, and otherwise pulls the next body piece into ModelStreamParser. The parser counts bytes,
 * splits events with EventStreamReader and runs on_event for each event. on_event reads an event
 * either as a built Json or as a JsonTape; one check_chunk template checks both through JsonValue
 * or TapeValue, which offer the same calls. The parser fields first_id_, finished_, usage_seen_
 * and done_ enforce the order: choice chunks, one finishing choice, a usage chunk, then "[DONE]".
 */
#include "local_agent/model_reply/model_stream.hpp"

#include <array>
#include <limits>

#include "auth/require_session.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxChunkIdBytes = 128;

// A built value seen the way a tape's values are, so that one check reads both.
class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(const Json* value) : value_(value) {}

  // A member that the key lookup did not find does not exist. A JSON null does exist, and is_null
  // holds for it.
  bool exists() const { return value_ != nullptr; }
  bool is_object() const { return exists() && value_->is_object(); }
  bool is_array() const { return exists() && value_->is_array(); }
  bool is_string() const { return exists() && value_->is_string(); }
  bool is_number() const { return exists() && value_->is_number(); }
  bool is_null() const { return exists() && value_->is_null(); }
  bool string_is(std::string_view expected) const {
    return is_string() && value_->get_ref<const std::string&>() == expected;
  }
  std::string string() const { return is_string() ? value_->get_ref<const std::string&>() : std::string(); }
  const Json& scalar() const { return *value_; }
  std::size_t size() const { return is_object() || is_array() ? value_->size() : 0; }
  // Called only on a non-empty array: check_chunk calls it when choices.size() is 1.
  JsonValue front() const { return JsonValue(&value_->front()); }
  // Copies the built value; TapeValue::whole parses the member's text instead.
  Result<Json> whole() const { return *value_; }

  // The members that `keys` name; missing ones do not exist.
  template <std::size_t N>
  std::array<JsonValue, N> members(const std::array<std::string_view, N>& keys) const {
    // Slots whose key is missing stay default-constructed, and exists() is false for them.
    std::array<JsonValue, N> found;
    for (std::size_t i = 0; i < N; ++i) {
      if (auto member = value_->find(keys[i]); member != value_->end()) found[i] = JsonValue(&*member);
    }
    return found;
  }

 private:
  const Json* value_ = nullptr;
};

// A tape's value with the same calls.
class TapeValue : public JsonTape::Value {
 public:
  TapeValue() = default;
  TapeValue(const JsonTape::Value& value) : JsonTape::Value(value) {}  // NOLINT: a view of the same value

  TapeValue front() const { return JsonTape::Value::front(); }
  Result<Json> whole() const { return parse_json(text()); }

  // The members that `keys` name, the last of a repeated key counting as in a built value.
  template <std::size_t N>
  std::array<TapeValue, N> members(const std::array<std::string_view, N>& keys) const {
    std::array<TapeValue, N> found;
    // Every member is visited and later matches overwrite earlier ones. Example: {"a":1,"a":2}
    // leaves 2 in the slot for "a".
    each_member([&](std::string_view key, const JsonTape::Value& value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key == keys[i]) found[i] = value;
      }
    });
    return found;
  }
};

template <class Value>
bool is_model_id(const Value& value) {
  return value.string_is("quarvel-lintra") || value.string_is("quarvel-mordane") || value.string_is("quarvel-sabrel");
}

template <class Value>
bool is_finish_reason(const Value& value) {
  return value.string_is("stop") || value.string_is("length") || value.string_is("tool_calls") ||
         value.string_is("content_filter") || value.string_is("insufficient_system_resource");
}

template <class Value>
bool is_null_or_absent(const Value& value) {
  return !value.exists() || value.is_null();
}

template <class Value>
std::optional<std::uint64_t> whole_number(const Value& value) {
  // A value that is not a number gives nullopt, as does one that non_negative_integer refuses.
  return value.is_number() ? non_negative_integer(value.scalar()) : std::nullopt;
}

}  // namespace

std::string unconfirmed_call_text() { return std::string(kModelCallUnconfirmed); }

bool ModelStreamParser::feed(std::string_view piece, ChunkForm form) {
  // Bytes are counted before reading, so a piece that crosses the limit is refused whole. Example:
  // 16,777,200 bytes already received plus a 100-byte piece gives 16,777,300, which is over
  // 16,777,216.
  bytes_received_ += piece.size();
  if (bytes_received_ > kMaxModelStreamBytes) return false;
  // A false from on_event makes the event reader stop with an error. Any reader error, including a
  // line or data limit, becomes false here.
  return events_.feed(piece, [this, form](std::string_view data) { return on_event(data, form); }).has_value();
}

ModelChunk& ModelStreamParser::front() { return queue_[taken_]; }

void ModelStreamParser::pop_front() {
  // Once all are taken the slots are reused, so a queue that is kept drained allocates
  // nothing per chunk.
  if (++taken_ == queue_.size()) {
    queue_.clear();
    taken_ = 0;
  }
}

std::optional<ModelChunk> ModelStreamParser::take_model_chunk() {
  if (!has_chunk()) return std::nullopt;
  // The chunk is moved out before pop_front, because that call may clear the vector.
  ModelChunk chunk = std::move(front());
  pop_front();
  return chunk;
}

std::optional<Json> ModelStreamParser::take_chunk() {
  if (!has_chunk()) return std::nullopt;
  auto value = std::move(front()).json();
  pop_front();
  if (!value) return std::nullopt;  // cannot happen: the text was read by the same rules
  return std::move(*value);
}

bool ModelStreamParser::on_event(std::string_view data, ChunkForm form) {
  ++event_count_;
  // Every event counts toward the limit, "[DONE]" included, and any event after "[DONE]" fails.
  if (event_count_ > kMaxModelStreamEvents || done_) return false;
  if (data == "[DONE]") {
    // "[DONE]" is accepted only after a finishing choice and the usage chunk.
    if (!finished_ || !usage_seen_) return false;
    done_ = true;
    return true;
  }
  // Made in its place in the queue, and taken out again when it fails.
  ModelChunk& chunk = queue_.emplace_back();
  bool passed;
  // In this form read_parts is false, so the parts are not copied and `value` alone carries the
  // chunk.
  if (form == ChunkForm::whole_value) {
    auto value = parse_json(data);
    // Folding reads the value itself, so the parts are not copied out.
    passed = value && check_chunk(JsonValue(&*value), chunk, false);
    if (passed) chunk.value = std::move(*value);
  } else {
    // The tape form copies the parts and keeps the text, so ModelChunk::json can parse it later.
    passed = tape_.read(data) && check_chunk(TapeValue(tape_.root()), chunk, true);
    if (passed) chunk.data.assign(data);
  }
  // A failed chunk is removed, leaving the queue with only chunks that passed.
  if (!passed) queue_.pop_back();
  return passed;
}

template <class Value>
bool ModelStreamParser::check_chunk(const Value& chunk, ModelChunk& out, bool read_parts) {
  if (!chunk.is_object()) return false;
  const auto [choices, model, object, error, id, usage] =
      chunk.members(std::array<std::string_view, 6>{"choices", "model", "object", "error", "id", "usage"});
  if (!choices.is_array()) return false;
  // The usage chunk is the last one before "[DONE]".
  if (usage_seen_) return false;
  if (!is_model_id(model)) return false;
  if (!object.string_is("chat.completion.chunk")) return false;
  if (!is_null_or_absent(error)) return false;
  // After this step choices is 0 or 1.
  out.choices = choices.size();
  if (out.choices > 1) return false;

  // A string id must be at most 128 bytes and match the first id of the stream. An id that is not
  // a string is not checked.
  if (id.is_string()) {
    std::string text = id.string();
    if (text.size() > kMaxChunkIdBytes) return false;
    if (!first_id_) {
      first_id_ = std::move(text);
    } else if (*first_id_ != text) {
      return false;
    }
  }

  if (out.choices == 1) {
    // A choice after the finishing one fails, so at most one chunk carries a finish reason.
    if (finished_) return false;
    const Value choice = choices.front();
    if (!choice.is_object()) return false;
    const auto [index, delta, reason] =
        choice.members(std::array<std::string_view, 3>{"index", "delta", "finish_reason"});
    // The index must be the integer 0. A missing or non-numeric index gives nullopt, which is not
    // 0, so the chunk fails.
    if (whole_number(index) != 0u) return false;
    if (!delta.is_object()) return false;
    if (!is_null_or_absent(reason)) {
      if (!is_finish_reason(reason)) return false;
      // finished_ is set before check_usage runs, so a chunk that carries both the finish and the
      // usage passes.
      finished_ = true;
      if (read_parts) out.finish_reason = reason.string();
    }
    // Without read_parts the delta's members are not examined here; folding reads them from the
    // built value.
    if (!read_parts) return check_usage(usage, out.choices);
    const auto [content, reasoning, tool_calls] =
        delta.members(std::array<std::string_view, 3>{"content", "reasoning_content", "tool_calls"});
    if (content.is_string()) {
      out.content = ModelChunk::Text::string;
      out.content_text = content.string();
    } else if (!is_null_or_absent(content)) {
      out.content = ModelChunk::Text::other;
    }
    if (reasoning.is_string()) {
      out.reasoning = true;
      out.reasoning_text = reasoning.string();
    }
    if (!is_null_or_absent(tool_calls)) {
      auto calls = tool_calls.whole();
      if (!calls) return false;  // cannot happen: a part of a text that passed
      out.tool_calls = std::move(*calls);
    }
  }

  return check_usage(usage, out.choices);
}

template <class Value>
bool ModelStreamParser::check_usage(const Value& usage, std::size_t choices) {
  // A missing usage is allowed only on a chunk with a choice; a chunk without one must carry
  // usage.
  if (is_null_or_absent(usage)) return choices == 1;
  if (!usage.is_object()) return false;
  const auto [prompt, completion, total] =
      usage.members(std::array<std::string_view, 3>{"prompt_tokens", "completion_tokens", "total_tokens"});
  if (!prompt.exists() || !completion.exists() || !total.exists()) return false;
  const auto p = whole_number(prompt);
  const auto c = whole_number(completion);
  const auto t = whole_number(total);
  // All three counts must be whole numbers, the total must be nonzero, and a finish must already
  // have been seen.
  if (!p || !c || !t || *t == 0 || !finished_) return false;
  // The sum is checked for overflow first. Example: prompt 10 and completion 5 pass with total 15
  // and fail with total 16.
  if (*p > std::numeric_limits<std::uint64_t>::max() - *c || *p + *c != *t) return false;
  usage_seen_ = true;
  return true;
}

Result<std::optional<ModelChunk>> ModelStream::next(std::stop_token cancel,
                                                    std::chrono::steady_clock::time_point deadline, ChunkForm form) {
  // failed_ makes every later call to next return the same failure without reading.
  auto unconfirmed = [this] {
    failed_ = true;
    return fail(unconfirmed_call_text());
  };
  if (failed_) return unconfirmed();
  for (;;) {
    // The session is checked again on every pass, including before a chunk already queued is
    // handed out.
    if (!require_session(*auth_, access_id_)) return unconfirmed();
    if (auto chunk = parser_.take_model_chunk()) return std::optional<ModelChunk>(std::move(*chunk));
    // done is reported only after every queued chunk has been taken.
    if (parser_.done()) return std::optional<ModelChunk>();
    auto piece = body_.next(cancel, deadline);
    // A read error, or the body's end before "[DONE]".
    if (!piece || !*piece) return unconfirmed();
    if (!parser_.feed(**piece, form)) return unconfirmed();
  }
}

Result<std::optional<ModelChunk>> read_model_chunk(ModelStream& stream, std::stop_token cancel,
                                                   std::chrono::steady_clock::time_point deadline) {
  return stream.next(std::move(cancel), deadline, ChunkForm::checked);
}

Result<std::optional<Json>> read_model_stream(ModelStream& stream, std::stop_token cancel,
                                              std::chrono::steady_clock::time_point deadline) {
  // The whole_value form means json() below returns the value already built rather than parsing
  // again.
  auto chunk = stream.next(std::move(cancel), deadline, ChunkForm::whole_value);
  if (!chunk) return fail(std::move(chunk.error()));
  if (!*chunk) return std::optional<Json>();
  auto value = std::move(**chunk).json();
  if (!value) return fail(unconfirmed_call_text());  // cannot happen: the text was read by the same rules
  return std::optional<Json>(std::move(*value));
}

}  // namespace quarvel
