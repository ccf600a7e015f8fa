#pragma once
// The folders the Windows build takes from the shell's known folders.
#include <filesystem>

#include "common/result.hpp"

namespace quarvel {

inline constexpr const char* kAppIdentifier = "com.quarvel.derudav";

// $HOME.
Result<std::filesystem::path> home_dir();
// The user's profile folder: $HOME when it is an absolute path, else the home folder that
// the password database gives the current user.
Result<std::filesystem::path> profile_dir();
// $XDG_CONFIG_HOME (default ~/.config) joined with the application identifier.
Result<std::filesystem::path> roaming_app_data_dir();
// $XDG_DATA_HOME (default ~/.local/share): the local application-data folder.
Result<std::filesystem::path> local_data_home();
// local_data_home() joined with the application identifier.
Result<std::filesystem::path> local_app_data_dir();

}  // namespace quarvel
