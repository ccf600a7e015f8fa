#pragma once

namespace quarvel {

// The update found by a check and not yet installed; filled in with the updater.
struct Pending {};

}  // namespace quarvel
