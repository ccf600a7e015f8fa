#pragma once
// What the page's bridge script and the core say to each other. Every message from the
// page is one text: the per-launch token followed at once by one JSON text of its kind:
//   TOKEN{"kind":"invoke","cmd":NAME,"args":VALUE}
//   TOKEN{"kind":"alert"|"confirm","text":TEXT}
//   TOKEN{"kind":"open","url":URL}
// Other origins' frames can post to the same handler, so the token and the size are
// checked on the raw text before any JSON is read.
// Every answer is one JSON text: {"ok":VALUE}, {"okBytes":BASE64} or {"err":VALUE}; the
// web view's bridge hands a byte answer to its script as the object {okBytes: BASE64}
// where its engine can encode one.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/reply.hpp"

namespace quarvel {

enum class BridgeMessageKind { invoke, alert, confirm, open };

struct BridgeMessage {
  BridgeMessageKind kind = BridgeMessageKind::invoke;
  std::string command;  // invoke
  Json args;            // invoke: as sent, an object when absent
  std::string text;     // alert, confirm; the address for open
};

// The largest argument any command takes is the file of `workspace_export`: at most
// 47,185,920 bytes of Base64 text. 64 KiB on top hold the token, the command's other
// arguments (a file name of at most 100 characters, an access id) and the JSON around them.
inline constexpr std::size_t kMaxBridgeMessageBytes = 47'185'920 + 65'536;

// The text of a message that is not a bridge message.
inline constexpr std::string_view kMalformedBridgeMessage = "malformed bridge message";
// The answer to a message over kMaxBridgeMessageBytes.
inline constexpr std::string_view kBridgeMessageTooLarge = "bridge message too large";
// The answer to anything but the local page of window "main".
inline constexpr std::string_view kRefusedOutsidePage = "refused: only the local page of window \"main\" may ask for this";

// Reads a message of the page. A text that does not begin with `expected_token` is
// refused with kRefusedOutsidePage, then one over the size cap; only then is the rest
// parsed as JSON.
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view expected_token);

// A fresh per-launch token: 256 random bits as 64 lower-case hex digits.
std::string new_bridge_token();
// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view offered);

std::string reply_envelope(const ReplyOutcome& outcome);

}  // namespace quarvel
