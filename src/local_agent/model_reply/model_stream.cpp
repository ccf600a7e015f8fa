#include "local_agent/model_reply/model_stream.hpp"

#include <limits>

#include "auth/require_session.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxChunkIdBytes = 128;

bool is_model_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "quarvel-lintra" || text == "quarvel-mordane" || text == "quarvel-sabrel";
}

bool is_finish_reason(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "stop" || text == "length" || text == "tool_calls" || text == "content_filter" ||
         text == "insufficient_system_resource";
}

bool is_null_or_absent(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null();
}

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::string unconfirmed_call_text() { return std::string(kModelCallUnconfirmed); }

bool ModelStreamParser::feed(std::string_view piece) {
  bytes_received_ += piece.size();
  if (bytes_received_ > kMaxModelStreamBytes) return false;
  return events_.feed(piece, [this](std::string_view data) { return on_event(data); }).has_value();
}

std::optional<Json> ModelStreamParser::take_chunk() {
  if (queue_.empty()) return std::nullopt;
  Json chunk = std::move(queue_.front());
  queue_.pop_front();
  return chunk;
}

bool ModelStreamParser::on_event(std::string_view data) {
  ++event_count_;
  if (event_count_ > kMaxModelStreamEvents || done_) return false;
  if (data == "[DONE]") {
    if (!finished_ || !usage_seen_) return false;
    done_ = true;
    return true;
  }
  auto chunk = parse_json(data);
  if (!chunk || !check_chunk(*chunk)) return false;
  queue_.push_back(std::move(*chunk));
  return true;
}

bool ModelStreamParser::check_chunk(const Json& chunk) {
  if (!chunk.is_object()) return false;
  const Json* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  // The usage chunk is the last one before "[DONE]".
  if (usage_seen_) return false;
  const Json* model = member(chunk, "model");
  if (model == nullptr || !is_model_id(*model)) return false;
  const Json* object = member(chunk, "object");
  if (object == nullptr || !object->is_string() || object->get_ref<const std::string&>() != "chat.completion.chunk") {
    return false;
  }
  if (!is_null_or_absent(chunk, "error")) return false;
  if (choices->size() > 1) return false;

  if (const Json* id = member(chunk, "id"); id != nullptr && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    if (text.size() > kMaxChunkIdBytes) return false;
    if (!first_id_) {
      first_id_ = text;
    } else if (*first_id_ != text) {
      return false;
    }
  }

  if (choices->size() == 1) {
    if (finished_) return false;
    const Json& choice = (*choices)[0];
    if (!choice.is_object()) return false;
    const Json* index = member(choice, "index");
    if (index == nullptr || non_negative_integer(*index) != 0u) return false;
    const Json* delta = member(choice, "delta");
    if (delta == nullptr || !delta->is_object()) return false;
    if (const Json* reason = member(choice, "finish_reason"); reason != nullptr && !reason->is_null()) {
      if (!is_finish_reason(*reason)) return false;
      finished_ = true;
    }
  }

  const Json* usage = member(chunk, "usage");
  if (usage == nullptr || usage->is_null()) return choices->size() == 1;
  if (!usage->is_object()) return false;
  const Json* prompt = member(*usage, "prompt_tokens");
  const Json* completion = member(*usage, "completion_tokens");
  const Json* total = member(*usage, "total_tokens");
  if (prompt == nullptr || completion == nullptr || total == nullptr) return false;
  const auto p = non_negative_integer(*prompt);
  const auto c = non_negative_integer(*completion);
  const auto t = non_negative_integer(*total);
  if (!p || !c || !t || *t == 0 || !finished_) return false;
  if (*p > std::numeric_limits<std::uint64_t>::max() - *c || *p + *c != *t) return false;
  usage_seen_ = true;
  return true;
}

Result<std::optional<Json>> read_model_stream(ModelStream& stream, std::stop_token cancel,
                                              std::chrono::steady_clock::time_point deadline) {
  auto unconfirmed = [&stream] {
    stream.failed_ = true;
    return fail(unconfirmed_call_text());
  };
  if (stream.failed_) return unconfirmed();
  for (;;) {
    if (!require_session(*stream.auth_, stream.access_id_)) return unconfirmed();
    if (auto chunk = stream.parser_.take_chunk()) return std::optional<Json>(std::move(*chunk));
    if (stream.parser_.done()) return std::optional<Json>();
    auto piece = stream.body_.next(cancel, deadline);
    // A read error, or the body's end before "[DONE]".
    if (!piece || !*piece) return unconfirmed();
    if (!stream.parser_.feed(**piece)) return unconfirmed();
  }
}

}  // namespace quarvel
