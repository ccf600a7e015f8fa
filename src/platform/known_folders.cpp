/*
 * Resolves the user's home, profile and XDG config and data folders. An environment variable
 * counts only when it holds an absolute path. home_dir fails otherwise, while profile_dir falls
 * back to the password database entry of the current user. The app folders append kAppIdentifier
 * to the XDG base folder.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quarvel {
namespace {

constexpr const char* kNoHome = "unknown path: the home folder cannot be resolved";

// An XDG base folder: the variable when it holds an absolute path, else the default below HOME.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  // For example, with XDG_CONFIG_HOME unset or relative and HOME=/home/u, the result is
  // /home/u/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  // A failed home lookup is passed on unchanged, with the kNoHome text.
  if (!home) return home;
  return *home / below_home;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(kNoHome);
  return std::filesystem::path(home);
}

Result<std::filesystem::path> profile_dir() {
  if (auto home = home_dir()) return home;
  // sysconf gives -1 when it has no suggested size; 16384 bytes are used then.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The buffer doubles on each ERANGE until it reaches 1 MiB; any other error, or reaching that
  // size, ends the loop with found left null, which fails below.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A missing entry and a relative pw_dir both fail with the same text as home_dir.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return fail(kNoHome);
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> roaming_app_data_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> local_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

// For example, with XDG_DATA_HOME unset and HOME=/home/u, the result is /home/u/.local/share/
// followed by kAppIdentifier.
Result<std::filesystem::path> local_app_data_dir() {
  auto base = local_data_home();
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace quarvel
