#include "local_agent/turn_runner.hpp"

#include "command/not_built_yet.hpp"

namespace quarvel {

// The turn runner has not landed yet: every turn ends before it starts.
Status run_agent_turn(std::shared_ptr<AuthState>, std::shared_ptr<Runs>, const std::filesystem::path&, TurnRequest,
                      Channel) {
  return fail(std::string(kNotBuiltYet));
}

}  // namespace quarvel
