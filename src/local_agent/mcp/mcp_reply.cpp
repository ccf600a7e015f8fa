/*
 * Reads one MCP reply: the Content-Type chooses between collecting a whole JSON body and feeding
 * an event stream to McpEventReader, and both go through BodyPieces, which keeps a running byte
 * total against kMaxMcpReplyBytes. Each message is checked by parse_jsonrpc_reply against the
 * waiting request's id. A JSON body must be that reply, while a stream skips other messages until
 * one matches. Every failure is an McpReplyError whose refused_by_server flag is set only for a
 * JSON-RPC error reply.
 */
#include "local_agent/mcp/mcp_reply.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "local_agent/mcp/mcp_event_reader.hpp"
#include "local_agent/mcp/mcp_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<McpReplyError> reply_error(std::string_view text, bool refused_by_server = false) {
  return std::unexpected(McpReplyError{std::string(text), refused_by_server});
}

bool is_expected_id(const Json& id, std::int64_t expected) {
  if (!id.is_number_integer()) return false;  // a string or a number with a fraction never matches
  // An unsigned id is compared only when the expected id is non-negative; with expected -1, no
  // unsigned id matches.
  if (id.is_number_unsigned()) return expected >= 0 && id.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return id.get<std::int64_t>() == expected;
}

std::string error_message(const Json& error) {
  std::string_view message = mcp_text::kErrorWithoutMessage;
  if (error.is_object()) {
    if (auto found = error.find("message"); found != error.end() && found->is_string()) {
      message = found->get_ref<const std::string&>();
    }
  }
  // The server's message, or kErrorWithoutMessage when it is absent or not a string, is cut to 300
  // characters after kErrorPrefix.
  return std::string(mcp_text::kErrorPrefix) + std::string(prefix_chars(message, kMaxMcpErrorMessageChars));
}

// The body's next piece within the cap over all pieces so far; nullopt at its end.
class BodyPieces {
 public:
  BodyPieces(HttpStream& reply, const std::stop_token& stop, std::chrono::steady_clock::time_point deadline)
      : reply_(reply), stop_(stop), deadline_(deadline) {}

  McpReplyResult<std::optional<std::string_view>> next() {
    auto piece = reply_.next(stop_, deadline_);
    if (!piece) {
      // A body the HTTP layer itself finds too large gets the same text as the running-total check
      // below; every other read failure, including stop and deadline, reads as an interruption.
      if (piece.error().kind == HttpErrorKind::body_too_large) return reply_error(mcp_text::kReplyTooLarge);
      return reply_error(mcp_text::kReplyInterrupted);
    }
    if (*piece) {
      received_ += (*piece)->size();
      // The total spans every piece, so three 100,000-byte pieces pass twice and fail on the
      // third, at 300,000 over 262,144.
      if (received_ > kMaxMcpReplyBytes) return reply_error(mcp_text::kReplyTooLarge);
    }
    return *piece;
  }

 private:
  HttpStream& reply_;
  const std::stop_token& stop_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t received_ = 0;
};

McpReplyResult<Json> read_json_body(HttpStream& reply, std::int64_t expected_id, const std::stop_token& stop,
                                    std::chrono::steady_clock::time_point deadline) {
  BodyPieces pieces(reply, stop, deadline);
  std::string body;
  for (;;) {
    auto piece = pieces.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    body.append(**piece);
  }
  auto message = parse_json(body);
  if (!message) return reply_error(mcp_text::kJsonInvalid);
  // The raw text is released before the message is checked, so it and the parsed value are not
  // both held longer than needed.
  body = std::string();  // the parsed value is all that is kept
  auto checked = parse_jsonrpc_reply(std::move(*message), expected_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Unlike a stream, a JSON body carries a single message, so one that is not our reply is an id
  // mismatch.
  if (!*checked) return reply_error(mcp_text::kIdMismatch);
  return std::move(**checked);
}

McpReplyResult<Json> read_event_stream(HttpStream& reply, std::int64_t expected_id, const std::stop_token& stop,
                                       std::chrono::steady_clock::time_point deadline) {
  McpEventReader events;
  std::optional<McpReplyResult<Json>> outcome;
  // Every path that returns false first sets outcome, so the dereference when feed returns false
  // is always of a set value.
  const McpEventReader::OnEvent on_event = [&](std::string_view data) {
    auto message = parse_json(data);
    if (!message) {
      outcome = reply_error(mcp_text::kEventInvalid);
      return false;
    }
    auto checked = parse_jsonrpc_reply(std::move(*message), expected_id);
    if (!checked) {
      outcome = std::unexpected(std::move(checked.error()));
      return false;
    }
    if (!*checked) return true;  // a notification, a request of the server, another reply
    outcome = std::move(**checked);
    return false;
  };
  BodyPieces pieces(reply, stop, deadline);
  for (;;) {
    auto piece = pieces.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    // The stream ended before any message answered our id.
    if (!*piece) return reply_error(mcp_text::kStreamWithoutReply);
    if (!events.feed(**piece, on_event)) return std::move(*outcome);
  }
}

}  // namespace

std::optional<McpMediaType> mcp_media_type(const HttpHeaders& headers) {
  const auto value = headers.get("content-type");
  if (!value) return std::nullopt;
  // Only tab and the printable ASCII range 32 to 126 may appear anywhere in the header value.
  if (!std::ranges::all_of(*value, [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); })) {
    return std::nullopt;
  }
  // Parameters are dropped and the comparison is case-sensitive: "application/json; charset=utf-8"
  // is json, while "Application/JSON" is unsupported.
  const std::string_view type = trim_white_space(value->substr(0, value->find(';')));
  if (type == "application/json") return McpMediaType::json;
  if (type == "text/event-stream") return McpMediaType::event_stream;
  return std::nullopt;
}

McpReplyResult<std::optional<Json>> parse_jsonrpc_reply(Json message, std::int64_t expected_id) {
  if (!message.is_object()) return reply_error(mcp_text::kProtocolInvalid);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return reply_error(mcp_text::kProtocolInvalid);
  }
  // A request of the server is never a reply, though the server's own numbering may give it our id.
  if (message.contains("method")) return std::optional<Json>();
  const auto id = message.find("id");
  // A message with no id, such as a notification, is not the awaited reply either.
  if (id == message.end() || !is_expected_id(*id, expected_id)) return std::optional<Json>();
  // An "error" member wins over any "result" in the same message and marks the failure as refused
  // by the server.
  if (auto error = message.find("error"); error != message.end()) {
    return reply_error(error_message(*error), true);
  }
  const auto result = message.find("result");
  if (result == message.end()) return reply_error(mcp_text::kResultMissing);
  return std::optional<Json>(std::move(*result));
}

McpReplyResult<Json> mcp_read_reply(HttpStream& reply, std::int64_t expected_id, std::stop_token stop,
                                    std::chrono::steady_clock::time_point deadline) {
  const auto type = mcp_media_type(reply.headers());
  if (!type) return reply_error(mcp_text::kFormatUnsupported);
  if (*type == McpMediaType::json) return read_json_body(reply, expected_id, stop, deadline);
  return read_event_stream(reply, expected_id, stop, deadline);
}

}  // namespace quarvel
