#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret.
#include <chrono>
#include <memory>

#include "platform/credential_store.hpp"

namespace quarvel {

// One secret item per (service, account), found by the attributes "service" and "account".
// Every call ends within `limit`: a locked keyring is an error and never opens a prompt,
// and a service that does not answer in time counts as a failure of the store.
// Building the store touches nothing; the first call connects to the session bus.
std::shared_ptr<CredentialStore> make_libsecret_credential_store(
    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quarvel
