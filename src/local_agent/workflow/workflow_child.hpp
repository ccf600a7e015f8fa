#pragma once

namespace quarvel {

// The workflow runner child: a line protocol over stdin and stdout.
int run_workflow_child();

}  // namespace quarvel
