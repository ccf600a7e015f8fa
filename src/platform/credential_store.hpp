#pragma once
// Where the session cookie survives a restart: the desktop's secret store, keyed by a
// service name and an account name. Nothing is ever kept in plain text on disk.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// The service name of the stored session cookie.
inline constexpr std::string_view kCredentialService = "com.quarvel.derudav.session";
inline constexpr std::string_view kCredentialStoreUnavailable = "无法初始化系统凭据存储";

// One secret per (service, account). Error texts are technical; callers answer with
// their own sentence. Calls may come from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, or nullopt when no such credential exists.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Creates the credential or replaces its text.
  virtual Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the credential; one that does not exist counts as removed.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The one credential of a profile folder and service base.
class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<CredentialStore> store, std::string service, std::string account);

  Result<std::optional<std::string>> read() const { return store_->read(service_, account_); }
  Status write(std::string_view secret) const { return store_->write(service_, account_, secret); }
  Status remove() const { return store_->remove(service_, account_); }

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  std::string account_;
};

// Prepares the entry of the session cookie for `account` under kCredentialService;
// nothing is read, written or removed yet. Fails with kCredentialStoreUnavailable
// when there is no store or the name cannot name a credential.
Result<CredentialEntry> open_credential_entry(std::shared_ptr<CredentialStore> store, std::string_view account);

}  // namespace quarvel
