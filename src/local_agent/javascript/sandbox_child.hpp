#pragma once
#include "common/result.hpp"

namespace quarvel {

// The JavaScript sandbox child: one script on stdin, one result line on stdout. Confined
// (confine_javascript_child) before it reads the script; exits 101 when it cannot be.
int run_javascript_child();

// The sandbox child's system call filter (engine_confinement.hpp), installed on the calling
// process for good.
Status confine_javascript_child();

}  // namespace quarvel
