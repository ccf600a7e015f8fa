#pragma once
// {"host":"testSession","accessId":A}: puts a session for A, confirmed now, straight into
// the session slot, so update commands can be driven end to end before the host signs
// in through the account service stand-in. Answers null.
#include "common/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/reply.hpp"

namespace quarvel::host {

ReplyOutcome install_test_session(AppHandle& app, const Json& request);

}  // namespace quarvel::host
