#pragma once
// The shared account state: where the profile lives, which account service it talks
// to, and the session slot. The service client and the credential entry join it
// with the session layer.
#include <filesystem>
#include <mutex>
#include <string>

#include "auth/session_slot.hpp"

namespace quarvel {

struct AuthState {
  std::string service_base;  // the checked account service origin, ending in "/"
  std::filesystem::path profile_dir;
  std::filesystem::path files_dir;

  std::mutex slot_mutex;
  SessionSlot slot;  // guarded by slot_mutex

  // Guards no data: serialises the account operations that talk to the service.
  // Always taken before slot_mutex.
  std::mutex account_operation;
};

}  // namespace quarvel
