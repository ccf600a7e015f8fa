#pragma once

namespace quarvel {

// Cancel flags of the relay requests in flight; filled in with the workspace relay.
struct Requests {};

}  // namespace quarvel
