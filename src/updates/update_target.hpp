#pragma once
#include <string_view>

namespace quarvel {

// Operating system and architecture joined by "-": names this build's update folder.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

}  // namespace quarvel
