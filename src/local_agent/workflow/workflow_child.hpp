#pragma once
#include "common/result.hpp"

namespace quarvel {

// The workflow runner child: a line protocol over stdin and stdout. Confined
// (confine_workflow_child) before it reads its first line; exits 101 when it cannot be.
int run_workflow_child();

// The workflow runner's system call filter (javascript/engine_confinement.hpp), installed on
// the calling process for good.
Status confine_workflow_child();

}  // namespace quarvel
