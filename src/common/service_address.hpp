#pragma once
#include <string>
#include <string_view>

namespace quarvel {

// A maker's address compiled in at configure time. Test builds (QUARVEL_TESTING)
// let the named environment variable replace it, so tests can point the core
// at loopback stand-ins; product builds never read the environment here.
std::string configured_address(std::string_view compiled, const char* env_override);

}  // namespace quarvel
