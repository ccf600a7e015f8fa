#pragma once
// One tutor connection from its opening handshake to its end, on the calling thread (the
// connection's task). The websocket is used by this thread only; the page reaches it
// through the mailbox.
//
// Connecting (name resolution, TCP, TLS for wss, the handshake) must finish within
// `limits.connect`; the close signal abandons it. Once open, the connection waits on the
// tutor's messages, the mailbox and the session check at once and handles one at a time;
// each text from the tutor is reported as it arrives. It ends:
//   - with success after a closing handshake of at most `limits.closing`: at the close
//     signal, when the session check fails, or when the tutor closes;
//   - with an error text, dropping the connection at once: a failed or late send, a binary
//     or over-size message, a broken connection or protocol fault, a refused report.
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "tutor/tutor_request.hpp"
#include "tutor/tutor_sockets.hpp"

namespace quarvel {

// The largest message and the largest frame from the tutor (256 KiB).
inline constexpr std::size_t kMaxTutorMessageBytes = 262'144;

// What the connection needs of its owner. Both run on the connection's thread.
struct TutorConnectionHooks {
  // The session gate; its failure text ends the connection (or closes it, at the interval).
  std::function<Status()> check_session;
  // Reports "open" (text null) or one text from the tutor; false when the page is gone.
  std::function<bool(const std::string* message)> report;
};

// Runs the connection to its end: nothing, or the error text for the page. Calls
// mailbox.stop_receiving() before it returns.
Status run_tutor_socket(const TutorRequest& request, const TutorLimits& limits, TutorMailbox& mailbox,
                        const TutorConnectionHooks& hooks);

}  // namespace quarvel
