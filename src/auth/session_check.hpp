#pragma once
// The start-up check of `auth_status`: restore the remembered session once per process,
// then ask the service whether the session cookie is still good.
#include <functional>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// Receives the check's timing lines ("session:start", "session:credentials_ready_ms=N",
// "session:server_ready_ms=N"), each without its line feed. Empty: no timing.
using TimingLines = std::function<void(std::string_view line)>;

// Standard error, one line per call, when QUARVEL_PERF_OUTPUT is set (to anything); else empty.
TimingLines timing_lines_from_environment();

// Under the account-operation lock: reads the credential store on the first call of the
// process (a stored "sessionId=..." becomes the slot's cookie and turns `remember` on; a
// store that cannot be read leaves a warning). Without a cookie it answers the status at
// once; with one it asks GET "/auth/session" and hands the reply to open_account_store. A
// failed request resets the session and answers its text; the cookie and the stored
// credential stay, so the next check tries them again. Blocks: run it on the blocking pool.
Result<Json> check_session(AuthState& auth, const TimingLines& timing = {});

}  // namespace quarvel
