#pragma once

namespace quarvel {

// The JavaScript sandbox child: one script on stdin, one result line on stdout.
int run_javascript_child();

}  // namespace quarvel
