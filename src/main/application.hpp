#pragma once

namespace quarvel {

// Application mode: builds the window shell and runs its event loop.
int run_application(int argc, char** argv);

}  // namespace quarvel
