// The running application's listener for later starts, on a GLib main loop of its own.
#include "platform/gtk/second_start_listener.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/descriptor_exhaustion.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "com.example.listener";

TEST(SecondStartListener, PausesWhileNoDescriptorIsLeftAndTakesTheNoticeAfterwards) {
  const auto folder = test::make_temp_dir("listener");
  auto claim = claim_single_instance(folder, kId, {});
  ASSERT_TRUE(claim) << claim.error();
  std::vector<SecondStart> received;
  SecondStartListener listener(std::move(std::get<std::unique_ptr<SingleInstanceServer>>(*claim)),
                               [&](const SecondStart& notice) { received.push_back(notice); }, 5000);

  // A later start connects and hands over while the running one has no descriptor left.
  const SecondStart notice{{"/tmp/a.txt"}, "/home/someone"};
  auto second = claim_single_instance(folder, kId, notice);
  ASSERT_TRUE(second) << second.error();
  {
    test::DescriptorExhaustion exhausted;
    ASSERT_TRUE(exhausted.active());
    ASSERT_TRUE(g_main_context_iteration(nullptr, FALSE)) << "the waiting connection wakes the listener";
    // Taking it failed; the connection still waits, but the loop is not woken again and
    // again for it.
    EXPECT_FALSE(g_main_context_pending(nullptr));
    EXPECT_TRUE(received.empty());
  }
  // With descriptors back, the listener looks again after its pause.
  EXPECT_TRUE(test::eventually(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return !received.empty();
      },
      30s));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], notice);
}

}  // namespace
}  // namespace quarvel
