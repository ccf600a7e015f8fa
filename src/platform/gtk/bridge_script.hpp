#pragma once
// The script the shell injects at document start into the top frame of window "main".
// On the local origin only, it gives the page window.__QUARVEL__ (invoke, channel,
// listen), routes alert and confirm to native boxes and hands qualifying link clicks
// to the opener. The token lives only in its closure, so frames of other origins,
// which can reach the message handler, cannot produce an accepted call.
#include <string>
#include <string_view>

namespace quarvel {

// The script message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "quarvel";
// The function through which the core delivers channel messages into the bridge.
inline constexpr std::string_view kDeliverFunction = "window.__QUARVEL_DELIVER__";

std::string bridge_script(std::string_view token, std::string_view local_origin);

}  // namespace quarvel
