#pragma once
// The page's commands for signing in and out, which run as tasks and do their work on the
// blocking pool, and the one that opens the maker's pages.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `auth_status` {}: restores the remembered session (once per process) and checks the
// session with the service. Answers the status object
// {"accessId","apiOrigin","passwordAction","remember","user","warning"}.
Result<Answer> auth_status(const CommandCall& call);

// `auth_renew_access` {accessId}: renews the session once it is 60 s old; null.
Result<Answer> auth_renew_access(const CommandCall& call);

// `auth_login` {action: "sms"|"password"|"recover"|"complete", body, remember}: one
// sign-in request; answers the status object (a pending password step establishes no
// session).
Result<Answer> auth_login(const CommandCall& call);

// `auth_logout` {}: closes the tutor connection, ends the session, cancels the agent
// runs, removes the stored credential and tells the service; null.
Result<Answer> auth_logout(const CommandCall& call);

// `auth_challenge` {phone, purpose: "login"|"reset-password"}: the service's captcha
// challenge, unchanged.
Result<Answer> auth_challenge(const CommandCall& call);

// `auth_send_code` {body}: asks the service to send the SMS code; null.
Result<Answer> auth_send_code(const CommandCall& call);

// `auth_open_page` {page: "terms"|"privacy"}: opens that page of the maker's web origin in
// the browser; null. No session needed. On the UI thread.
Result<Answer> auth_open_page(const CommandCall& call);

}  // namespace quarvel
