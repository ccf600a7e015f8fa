/*
 * Checks an account name and builds the entry of the session cookie, which then sends every read,
 * write and remove to the shared store under kCredentialService and that account.
 */
#include "platform/credential_store.hpp"

#include "common/text.hpp"

namespace quarvel {
namespace {

// Secret stores take their attributes as UTF-8 text without NUL bytes.
bool usable_name(std::string_view name) {
  // The 1024 limit counts bytes, not characters: a name of 400 three-byte characters is 1200 bytes
  // and is refused.
  return !name.empty() && name.size() <= 1024 && name.find('\0') == std::string_view::npos && is_valid_utf8(name);
}

}  // namespace

CredentialEntry::CredentialEntry(std::shared_ptr<CredentialStore> store, std::string service, std::string account)
    : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}

Result<CredentialEntry> open_credential_entry(std::shared_ptr<CredentialStore> store, std::string_view account) {
  // A missing store and an unusable name answer the same error text.
  if (!store || !usable_name(account)) return fail(std::string(kCredentialStoreUnavailable));
  return CredentialEntry(std::move(store), std::string(kCredentialService), std::string(account));
}

}  // namespace quarvel
