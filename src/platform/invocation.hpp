#pragma once
// One call from the page, as the window shell hands it on.
#include <memory>
#include <string>

#include "common/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// Who sent the call. Only the top frame of window "main" on the local origin may call;
// a caller the shell did not fill in is nobody and is refused.
struct Caller {
  std::string window;
  bool top_frame = false;
  bool local_origin = false;

  // The page itself: the top frame of window "main", on the local origin.
  static Caller main_page() { return Caller{kMainWindowLabel, true, true}; }
};

struct Invocation {
  std::string command;
  Json args;  // normally an object with camelCase keys, but not trusted to be one
  Caller caller;
  std::shared_ptr<AppHandle> app;
  ChannelSink channels;  // where the call's channel messages go
  Reply reply;
};

}  // namespace quarvel
