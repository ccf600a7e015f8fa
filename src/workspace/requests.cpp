/*
 * Keeps the registry of running relay requests: take inserts a fresh cancel flag, the
 * registration's destructor removes it, and cancel_request sets it in place, each under the
 * Guarded lock, which when poisoned makes them fail or do nothing.
 */
#include "workspace/requests.hpp"

#include <utility>

namespace quarvel {

std::string request_key(std::string_view access_id, std::string_view id) {
  std::string key(access_id);
  key += ':';
  key += id;
  return key;
}

Result<RequestRegistration> RequestRegistration::take(Requests& requests, std::string key) {
  auto running = requests.running.lock();
  if (!running) return fail(std::string(kRequestsPoisoned));
  // With 24 entries the 25th request is refused, and so is a second one under a key still running.
  if ((*running)->size() >= kMaxRelayRequests || (*running)->contains(key)) return fail(std::string(kRequestsBusy));
  auto flag = std::make_shared<CancelFlag>(false);
  (*running)->emplace(key, flag);
  return RequestRegistration(requests, std::move(key), std::move(flag));
}

RequestRegistration::RequestRegistration(RequestRegistration&& other) noexcept
    : requests_(std::exchange(other.requests_, nullptr)), key_(std::move(other.key_)), flag_(std::move(other.flag_)) {}

RequestRegistration::~RequestRegistration() {
  if (requests_ == nullptr) return;
  auto running = requests_->running.lock();
  if (!running) return;
  auto found = (*running)->find(key_);
  // The entry is erased only when the stored flag is this registration's own, so it never removes
  // another registration's entry under the same key.
  if (found != (*running)->end() && found->second == flag_) (*running)->erase(found);
}

void cancel_request(Requests& requests, std::string_view key) {
  auto running = requests.running.lock();
  if (!running) return;
  auto found = (*running)->find(std::string(key));
  if (found != (*running)->end()) found->second->store(true);
}

}  // namespace quarvel
