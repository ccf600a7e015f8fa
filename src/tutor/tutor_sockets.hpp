#pragma once

namespace quarvel {

// The open realtime tutor connection, if any; filled in with the tutor connection.
struct TutorSockets {};

// Takes out and closes the open tutor connection, if there is one.
inline void close_all_tutor_sockets(TutorSockets&) {}

}  // namespace quarvel
