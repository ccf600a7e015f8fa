#pragma once

namespace quarvel {

// What the event loop tells the run-event handler, on the UI thread.
enum class RunEvent {
  ready,           // window "main" exists and the set-up step succeeded
  exit_requested,  // the user closed the window or the process was asked to end
  exit,            // the loop is ending; the process ends when the handler returns
};

}  // namespace quarvel
