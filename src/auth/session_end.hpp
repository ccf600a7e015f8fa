#pragma once
// Ending a session reaches past the account layer: the realtime tutor connection and the
// running agent turns belong to subsystems built on top of this one. The application
// registers the steps it also runs at exit as managed state, and sign-out runs them
// through it, so both roads close the same things in the same order.
#include "platform/app_handle.hpp"

namespace quarvel {

struct SessionEndSteps {
  // Closes the tutor connection, clears the signed-in session (advancing its generation)
  // and signals cancel to every agent run, in that order, without waiting for any of them.
  void (*run)(AppHandle& app) = nullptr;
};

}  // namespace quarvel
