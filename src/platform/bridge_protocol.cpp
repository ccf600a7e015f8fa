/*
 * Reads the page's bridge messages and wraps the core's replies. read_bridge_message checks the
 * token prefix with a constant-time comparison, then the size cap, and only then parses the rest
 * as a JSON object and reads its kind. Invoke keeps cmd and args, while alert, confirm and open
 * each need one text field. reply_envelope turns an outcome into the {"ok"}, {"okBytes"} or
 * {"err"} text the script expects.
 */
#include "platform/bridge_protocol.hpp"

#include <openssl/crypto.h>

#include "common/hashes.hpp"
#include "common/ids.hpp"

namespace quarvel {
namespace {

// A missing key and a non-string value both fail with the malformed-message text.
Result<std::string> text_field(const Json& message, const char* key) {
  auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return fail(std::string(kMalformedBridgeMessage));
  return found->get<std::string>();
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view expected_token) {
  // A text shorter than the token is refused before comparing; the size cap counts the token as
  // well.
  if (text.size() < expected_token.size() ||
      !token_matches(expected_token, text.substr(0, expected_token.size()))) {
    return fail(std::string(kRefusedOutsidePage));
  }
  if (text.size() > kMaxBridgeMessageBytes) return fail(std::string(kBridgeMessageTooLarge));

  auto parsed = parse_json(text.substr(expected_token.size()));
  if (!parsed || !parsed->is_object()) return fail(std::string(kMalformedBridgeMessage));
  const Json& message = *parsed;
  BridgeMessage out;
  auto kind = text_field(message, "kind");
  if (!kind) return fail(kind.error());

  if (*kind == "invoke") {
    auto command = text_field(message, "cmd");
    if (!command) return fail(command.error());
    out.command = std::move(*command);
    auto args = message.find("args");
    // args is kept as sent, even when it is not an object; only a missing key becomes an empty
    // object.
    out.args = args == message.end() ? Json::object() : *args;
    return out;
  }
  const char* field = nullptr;
  if (*kind == "alert") {
    out.kind = BridgeMessageKind::alert;
    field = "text";
  } else if (*kind == "confirm") {
    out.kind = BridgeMessageKind::confirm;
    field = "text";
  } else if (*kind == "open") {
    out.kind = BridgeMessageKind::open;
    field = "url";
  } else {
    return fail(std::string(kMalformedBridgeMessage));
  }
  auto value = text_field(message, field);
  if (!value) return fail(value.error());
  out.text = std::move(*value);
  return out;
}

std::string new_bridge_token() { return new_random_token(32); }

bool token_matches(std::string_view expected, std::string_view offered) {
  // An empty expected token matches nothing, so an unset token refuses every message.
  if (expected.empty() || expected.size() != offered.size()) return false;
  return CRYPTO_memcmp(expected.data(), offered.data(), expected.size()) == 0;
}

std::string reply_envelope(const ReplyOutcome& outcome) {
  // A rejection's value goes out under "err" as it is.
  if (const auto* rejection = std::get_if<Rejection>(&outcome)) return write_json(Json{{"err", rejection->value}});
  const auto& answer = std::get<Answer>(outcome);
  if (answer.is_bytes()) {
    const auto& bytes = answer.bytes().bytes;
    // Base64 needs no JSON escapes: the text goes between quotes as it is.
    return "{\"okBytes\":\"" +
           base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + "\"}";
  }
  return write_json(Json{{"ok", answer.json()}});
}

}  // namespace quarvel
