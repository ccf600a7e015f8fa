/*
 * Hooks a deadline test into the runtime's interrupt polling and records whether it ever stopped
 * the engine.
 */
#include "local_agent/javascript/interrupt_gate.hpp"

namespace quarvel {

void InterruptGate::install(JSRuntime* runtime) { JS_SetInterruptHandler(runtime, &InterruptGate::on_poll, this); }

int InterruptGate::on_poll(JSRuntime*, void* opaque) {
  auto* gate = static_cast<InterruptGate*>(opaque);
  if (!gate->should_stop_()) return 0;
  gate->fired_ = true;
  return 1;
}

}  // namespace quarvel
