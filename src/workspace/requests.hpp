#pragma once
// The relay requests in flight, each under "accessId:id" with its cancel flag. An entry
// lives exactly as long as its request: inserted once the request passed its own checks,
// removed when it ends, however it ends. The lock is held only for map operations, never
// across a network call or a session gate.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxRelayRequests = 24;
inline constexpr std::string_view kRequestsPoisoned = "连接繁忙";
inline constexpr std::string_view kRequestsBusy = "连接繁忙，请稍后重试";

// Set by workspace_cancel; never cleared. The request reads it at its next check.
using CancelFlag = std::atomic<bool>;

struct Requests {
  Guarded<std::map<std::string, std::shared_ptr<CancelFlag>>> running;
};

std::string request_key(std::string_view access_id, std::string_view id);

// One request's entry in Requests, removed when this goes away (nothing happens then if
// the lock is poisoned). Move-only.
class RequestRegistration {
 public:
  // Fails with kRequestsPoisoned, or with kRequestsBusy when 24 requests run or this key
  // already runs.
  static Result<RequestRegistration> take(Requests& requests, std::string key);

  RequestRegistration(RequestRegistration&& other) noexcept;
  RequestRegistration& operator=(RequestRegistration&&) = delete;
  RequestRegistration(const RequestRegistration&) = delete;
  ~RequestRegistration();

  const CancelFlag& cancel_flag() const { return *flag_; }

 private:
  RequestRegistration(Requests& requests, std::string key, std::shared_ptr<CancelFlag> flag)
      : requests_(&requests), key_(std::move(key)), flag_(std::move(flag)) {}

  Requests* requests_;  // null once moved from
  std::string key_;
  std::shared_ptr<CancelFlag> flag_;
};

// Sets the cancel flag of the request under this key, if one runs. Does nothing when the
// lock is poisoned.
void cancel_request(Requests& requests, std::string_view key);

}  // namespace quarvel
