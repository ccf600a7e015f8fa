#pragma once
// A credential store that lives in memory, for tests and the headless command host.
// Each operation can be told to fail, as a refusing secret store would.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace quarvel {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  Status write(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  // From now on the operation fails with `text`; nullopt makes it work again.
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  void fail_removes(std::optional<std::string> text);

  // What is stored, without going through the failure switches.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, std::string> secrets_;         // guarded by mutex_
  std::optional<std::string> read_failure_;    // guarded by mutex_
  std::optional<std::string> write_failure_;   // guarded by mutex_
  std::optional<std::string> remove_failure_;  // guarded by mutex_
};

}  // namespace quarvel
