#pragma once
// The one answer a page call gets: resolved with a JSON value or raw bytes, or
// rejected with a JSON value. Copies share one answer; only the first counts.
// When the last copy goes away unanswered the call is rejected, so no page call hangs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace quarvel {

// The text of a call whose command ended without answering.
inline constexpr std::string_view kReplyDropped = "command ended without an answer";

// A body sent to the page as bytes, not as JSON.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

class Answer {
 public:
  Answer(Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Answer(RawBytes bytes) : value_(std::move(bytes)) {}  // NOLINT

  bool is_bytes() const { return std::holds_alternative<RawBytes>(value_); }
  const Json& json() const { return std::get<Json>(value_); }
  const RawBytes& bytes() const { return std::get<RawBytes>(value_); }

 private:
  std::variant<Json, RawBytes> value_;
};

struct Rejection {
  Json value;
};

using ReplyOutcome = std::variant<Answer, Rejection>;
using ReplySink = std::function<void(ReplyOutcome)>;

class Reply {
 public:
  explicit Reply(ReplySink sink);

  // False, and nothing sent, when the call was already answered.
  bool resolve(Answer answer) const;
  bool reject(Json value) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarvel
