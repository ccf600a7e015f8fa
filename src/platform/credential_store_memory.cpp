/*
 * Each operation takes the one mutex, answers its failure text first when one is set, and
 * otherwise works on a map keyed by the (service, account) pair. peek and size read the map
 * without the switches, so a test can check what was stored even while reads fail.
 */
#include "platform/credential_store_memory.hpp"

namespace quarvel {

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // The switch wins over stored data: a failing read hides a stored secret.
  if (read_failure_) return fail(*read_failure_);
  auto found = secrets_.find(Key(service, account));
  if (found == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Status MemoryCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (write_failure_) return fail(*write_failure_);
  // A second write for the same key overwrites the first; size stays the same.
  secrets_[Key(service, account)] = std::string(secret);
  return {};
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (remove_failure_) return fail(*remove_failure_);
  // Erasing a missing key is a no-op and still succeeds.
  secrets_.erase(Key(service, account));
  return {};
}

void MemoryCredentialStore::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(text);
}

void MemoryCredentialStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(text);
}

void MemoryCredentialStore::fail_removes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  remove_failure_ = std::move(text);
}

// Absent is nullopt here as well, with no error path at all.
std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto found = secrets_.find(Key(service, account));
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return secrets_.size();
}

}  // namespace quarvel
