// The session gate: byte-equal accessId, a confirmation at most 299 whole seconds old.
#include "auth/require_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

class FixedClock final : public SessionClock {
 public:
  explicit FixedClock(Instant at) : at_(at) {}
  Instant now() const override { return at_; }

 private:
  Instant at_;
};

constexpr const char* kAccessId = "0b6f1c1e-5d3a-4c47-9a55-2f1b7e0c9d21";

TEST(RequireSession, PassesOnlyTheSignedInFreshSession) {
  const Instant confirmed = Instant{} + 1000h;
  struct Case {
    const char* name;
    bool install_store;
    bool verified;
    std::string access_id;
    std::chrono::milliseconds age;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no session", false, false, kAccessId, 0ms, false},
      {"store but never confirmed", true, false, kAccessId, 0ms, false},
      {"just confirmed", true, true, kAccessId, 0ms, true},
      {"299.999 s", true, true, kAccessId, 299999ms, true},
      {"300 s", true, true, kAccessId, 300000ms, false},
      {"an hour", true, true, kAccessId, 3600000ms, false},
      {"clock behind the confirmation", true, true, kAccessId, -5000ms, true},
      {"another accessId", true, true, "9c2d4c0e-1111-4c47-9a55-2f1b7e0c9d21", 0ms, false},
      {"upper-case copy", true, true, "0B6F1C1E-5D3A-4C47-9A55-2F1B7E0C9D21", 0ms, false},
      {"trailing blank", true, true, std::string(kAccessId) + " ", 0ms, false},
      {"empty", true, true, "", 0ms, false},
  };
  for (const auto& c : cases) {
    AuthState auth;
    auto store = std::make_shared<AccountStore>(AccountStore{kAccessId, "user-1"});
    if (c.install_store) auth.slot.store = store;
    if (c.verified) auth.slot.verified_at = confirmed;
    FixedClock clock(confirmed + c.age);

    auto result = require_session(auth, c.access_id, clock);
    if (c.passes) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, store) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), kSignInRequired) << c.name;
    }
    EXPECT_EQ(auth.slot.generation, 0u) << c.name << ": the gate changes nothing";
    EXPECT_EQ(auth.slot.store != nullptr, c.install_store) << c.name;
  }
}

}  // namespace
}  // namespace quarvel
