#pragma once

namespace quarvel {

// The loopback preview server and its frames; filled in with the preview frames.
struct Frames {};

}  // namespace quarvel
