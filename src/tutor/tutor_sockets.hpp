#pragma once

namespace quarvel {

// The open realtime tutor connection, if any; filled in with the tutor connection.
struct TutorSockets {};

}  // namespace quarvel
