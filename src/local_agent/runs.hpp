#pragma once

namespace quarvel {

// The registry of running agent turns; its tables arrive with the agent run loop.
struct Runs {};

// Raises the cancel signal of every active run without waiting for them to end.
inline void cancel_all_runs(Runs&) {}

}  // namespace quarvel
