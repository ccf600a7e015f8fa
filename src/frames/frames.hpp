#pragma once
// HTML previews shown in local frames: documents registered under unguessable tokens and
// served by a loopback server that starts with the first frame and runs until the process
// ends. Lock order: the Frames lock, then the registry lock, then the session slot's lock
// (the server holds the registry lock across its session check).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/guarded.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxFrameHtmlBytes = 2'097'152;
inline constexpr std::size_t kMaxPreviewFrames = 16;
inline constexpr std::chrono::seconds kFrameLifetime{3600};

struct PreviewFrame {
  std::string html;
  std::string access_id;                          // of the session that registered it
  std::chrono::steady_clock::time_point created;  // on the account state's clock
};

// Frames by token (a version-4 UUID in lower-case hyphenated form). Shared by the frame
// commands and the server thread.
using FrameRegistry = Guarded<std::unordered_map<std::string, PreviewFrame>>;

struct FrameServer {
  std::shared_ptr<FrameRegistry> registry;
  std::uint16_t port = 0;  // never changes once the server runs
};

// Managed state, created empty at start-up; the server appears with the first frame.
struct Frames {
  Guarded<std::optional<FrameServer>> server;
};

}  // namespace quarvel
