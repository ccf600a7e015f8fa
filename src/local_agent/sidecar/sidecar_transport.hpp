#pragma once
// The line protocol's transport: one compact JSON value per line, in UTF-8, at most
// 9,437,184 bytes of JSON plus the line feed in either direction; the harness takes each
// message and answers each receive within its message wait (30 s).
//
// Every send and receive also races the run's own bounds, in this order: cancel, the
// run's deadline, then the harness. Thread: one operation at a time per harness, on the
// task that conducts the exchange; cancel may be requested from any thread.
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "common/cancel_wake.hpp"
#include "common/json.hpp"
#include "local_agent/sidecar/harness_process.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxSidecarJsonBytes = 9'437'184;

// The run a send or receive belongs to.
struct RunBounds {
  std::stop_token cancel;
  Deadline deadline = kNoDeadline;
};

enum class SidecarFailure {
  harness,       // `text` says what went wrong with the harness
  cancelled,     // the run was cancelled first
  run_deadline,  // the run's deadline came first
};

struct SidecarError {
  SidecarFailure kind;
  std::string text;  // a text of sidecar_texts.hpp for `harness`; empty otherwise
};

template <class T>
using SidecarResult = std::expected<T, SidecarError>;

// Writes the message as one line; nothing is written when its JSON is too large. After a
// failure part of the line may have been written: the exchange is over.
SidecarResult<void> sidecar_send(HarnessProcess& harness, const Json& message, const RunBounds& run = {});

// The next line, parsed; any JSON value (its shape is the caller's to check). Bytes after
// the line feed stay buffered for the next receive.
SidecarResult<Json> sidecar_recv(HarnessProcess& harness, const RunBounds& run = {});

// Ends the harness and everything it started (its input is not closed first and it is
// not asked to exit) and waits until the harness has ended.
void sidecar_wait(HarnessProcess& harness);

// The message's compact JSON text followed by a line feed, or nothing when the JSON would
// exceed `max_json_bytes` (the writer stops there: no larger buffer is ever made).
std::optional<std::string> frame_message(const Json& message, std::size_t max_json_bytes = kMaxSidecarJsonBytes);

}  // namespace quarvel
