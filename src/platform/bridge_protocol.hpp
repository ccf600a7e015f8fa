#pragma once
// What the page's bridge script and the core say to each other. Every message from the
// page is one JSON text carrying the per-launch token and its kind:
//   {"token":T,"kind":"invoke","cmd":NAME,"args":VALUE}
//   {"token":T,"kind":"alert"|"confirm","text":TEXT}
//   {"token":T,"kind":"open","url":URL}
// Every answer is one JSON text: {"ok":VALUE}, {"okBytes":BASE64} or {"err":VALUE}.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/reply.hpp"

namespace quarvel {

enum class BridgeMessageKind { invoke, alert, confirm, open };

struct BridgeMessage {
  std::string token;
  BridgeMessageKind kind = BridgeMessageKind::invoke;
  std::string command;  // invoke
  Json args;            // invoke: as sent, an object when absent
  std::string text;     // alert, confirm; the address for open
};

// The text of a message that is not a bridge message.
inline constexpr std::string_view kMalformedBridgeMessage = "malformed bridge message";

Result<BridgeMessage> parse_bridge_message(std::string_view text);

// A fresh per-launch token: 256 random bits as 64 lower-case hex digits.
std::string new_bridge_token();
// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view offered);

std::string reply_envelope(const ReplyOutcome& outcome);

}  // namespace quarvel
