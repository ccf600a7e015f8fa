#pragma once
// The loopback server of the preview frames. It handles one connection at a time: the
// request head (at most 4,096 bytes, read to its empty line) within 2 s, then a fixed
// reply head and the document (200) or the closed-preview text (404), written within 3 s,
// and the connection is closed. Both limits bound the whole exchange, not each read or
// write, so a client that spaces its bytes out cannot hold the server longer.
//
// Only "GET /TOKEN" (any number of leading "/") of a registered frame younger than an hour,
// whose session still passes the gate, gets 200. A request whose Host is not this server's
// own loopback address and port (DNS rebinding), or whose target percent-encodes a dot, a
// slash or a backslash, gets 404 as well.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "frames/frames.hpp"
#include "platform/loopback_listener.hpp"

namespace quarvel {

inline constexpr std::string_view kPreviewClosed = "预览已关闭，请重新打开";

// The policy line of every reply, with the media host's origin ("https://host") for images;
// none: images only from data: addresses.
std::string preview_content_security_policy(std::string_view media_origin);

// The whole reply (head and body) for a document (200) or, without one, the 404 text.
std::string preview_reply(const std::string* document, std::string_view policy);

// The reply to the bytes of one request, read by a server on `port`.
std::string answer_preview_request(std::string_view request, std::uint16_t port, FrameRegistry& registry,
                                   const AuthState& auth, std::string_view policy);

// The body of the server thread; never returns. A failed accept is skipped.
[[noreturn]] void serve_preview_frames(LoopbackListener listener, std::uint16_t port,
                                       std::shared_ptr<FrameRegistry> registry, std::shared_ptr<AuthState> auth,
                                       std::string policy);

}  // namespace quarvel
