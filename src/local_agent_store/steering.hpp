#pragma once
// The steering messages of a running turn (local_agent_steering): notes the user sends while
// the turn runs, kept with the turn and handed to the model. Blocking; takes the account
// connection's lock for its statements. Lock order: Runs before the connection lock.
#include <string_view>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

enum class SteeringStored {
  kStored,
  kAlreadyStored,  // this id holds this very text already: a retried steer
  kIdReused,       // this id holds another text; nothing is stored
  kLimitReached,   // the turn no longer runs, or its steering would pass 64 messages or 65,536 bytes
};

// Stores the message under the turn unless its id is taken. The turn's status and its
// limits are checked by the insert itself.
Result<SteeringStored> store_steering_message(AccountConnection& connection, std::string_view workspace_id,
                                              std::string_view chat_id, std::string_view turn_id,
                                              std::string_view message_id, std::string_view text);

}  // namespace quarvel
