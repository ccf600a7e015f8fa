#pragma once
#include <string_view>

namespace quarvel {

// The workflow API, evaluated ahead of every body: the state globals (pending,
// settle, outcome, total, phaseName, notes) and phase, log, agent, parallel,
// pipeline, snapshot and resume.
std::string_view workflow_prelude();

}  // namespace quarvel
