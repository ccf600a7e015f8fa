#pragma once

namespace quarvel {

// The registry of running agent turns; its tables arrive with the agent run loop.
struct Runs {};

}  // namespace quarvel
