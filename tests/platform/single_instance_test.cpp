// Single instance over a private Unix socket: the first start listens, a later one hands
// its arguments over; the folder must be this user's alone.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/descriptor_exhaustion.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The tests build both the socket path (id plus ".sock") and the lock path (id plus ".lock")
// inside the folder from this id.
constexpr const char* kId = "com.example.single";

// Reads one connection to its end, as the running application does.
std::string read_notice(SingleInstanceServer& server) {
  // Each wait here, for the connection and for every read, lasts at most 5000 ms, and a failure
  // returns a marker text instead of throwing, so the later decode fails with a readable reason
  // instead of the test hanging.
  pollfd waiting{server.listen_fd(), POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) return "(no connection)";
  auto accepted = server.accept_same_user();
  if (!accepted || !accepted->valid()) return "(refused)";
  OwnedFd peer = std::move(*accepted);
  std::string bytes;
  char chunk[256];
  for (;;) {
    pollfd readable{peer.get(), POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) return "(stalled)";
    const ssize_t got = ::read(peer.get(), chunk, sizeof chunk);
    // A read of 0 means the later start closed its end, which is what marks the notice as
    // complete; an error also ends it with whatever arrived.
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// The socket's mode must hold no group or other bits (mode & 077 is 0). The notice's arguments
// hold a space and non-ASCII text to show that they survive the handover unchanged, and reading
// runs on its own thread so the server can take the connection while this thread makes the second
// claim.
TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheRunningOne) {
  const auto folder = test::make_temp_dir("instance");
  auto first = claim_single_instance(folder, kId, SecondStart{{"ignored"}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto* server = std::get_if<std::unique_ptr<SingleInstanceServer>>(&*first);
  ASSERT_NE(server, nullptr);
  struct stat socket_info {};
  ASSERT_EQ(::stat((folder / (std::string(kId) + ".sock")).c_str(), &socket_info), 0);
  EXPECT_EQ(socket_info.st_mode & 077, 0u) << "only this user may connect";

  const SecondStart notice{{"--open", "/tmp/a file.txt", "中文"}, "/home/someone"};
  auto reading = std::async(std::launch::async, [&] { return read_notice(**server); });
  auto second = claim_single_instance(folder, kId, notice);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto received = decode_second_start(reading.get());
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(*received, notice);
}

TEST(SingleInstance, AStartAfterTheRunningOneEndedTakesOverItsLeftoverSocket) {
  const auto folder = test::make_temp_dir("instance");
  {
    auto first = claim_single_instance(folder, kId, {});
    ASSERT_TRUE(first) << first.error();
  }
  // A run that died without cleaning up leaves its socket file behind.
  const auto leftover = folder / (std::string(kId) + ".sock");
  // A socket bound at the leftover path and closed without listening leaves a file that nothing
  // answers on, so the next claim must take the path over as the server instead of handing over.
  OwnedFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", leftover.c_str());
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  stale.reset();

  auto next = claim_single_instance(folder, kId, {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceServer>>(*next));
}

// Holding the exclusive flock on the lock file while no socket listens makes the claim wait out
// its patience, 200 ms here, before failing with exactly this message.
TEST(SingleInstance, ALockHolderThatNeverListensIsReportedAfterThePatience) {
  const auto folder = test::make_temp_dir("instance");
  OwnedFd lock(::open((folder / (std::string(kId) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  auto claim = claim_single_instance(folder, kId, {}, 200ms);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "the running instance does not answer");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(SingleInstance, UsesThePrivateRuntimeFolderAndRefusesASharedOne) {
  const auto runtime = test::make_temp_dir("runtime");
  const auto tmp = test::make_temp_dir("tmp");
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
  test::ScopedEnv tmp_env("TMPDIR", tmp.string());
  // The fallback folder sits below TMPDIR and is named from the id, a dash and the user id, so
  // each user gets a folder of their own.
  const auto fallback = tmp / (std::string(kId) + "-" + std::to_string(::getuid()));

  ::chmod(runtime.c_str(), 0700);
  EXPECT_EQ(single_instance_folder(kId).value(), runtime);
  struct stat info {};
  ASSERT_NE(::stat(fallback.c_str(), &info), 0) << "the fallback is not made while the runtime folder serves";

  // Any access for the group or for others makes a folder shared: the runtime folder is
  // passed over for the fallback below TMPDIR, and a shared fallback is refused.
  for (const mode_t shared : {0710, 0750, 0770, 0701, 0705, 0755, 0777}) {
    // The trace prints the mode in octal, for example "mode 0750", beside any failure in this
    // round.
    SCOPED_TRACE(::testing::Message() << std::oct << "mode 0" << shared);
    ::chmod(runtime.c_str(), shared);
    // Removing the fallback each round checks that it is made afresh, with mode 0700, whenever the
    // runtime folder is passed over.
    std::filesystem::remove_all(fallback);
    EXPECT_EQ(single_instance_folder(kId).value(), fallback);
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::chmod(fallback.c_str(), shared);
    // The same fallback, now widened to the shared mode, must be refused with an error that names
    // it as not private.
    auto refused = single_instance_folder(kId);
    ASSERT_FALSE(refused) << "a shared fallback was used";
    EXPECT_NE(refused.error().find("is not a private folder"), std::string::npos) << refused.error();
  }
  ::chmod(runtime.c_str(), 0700);
}

// With no descriptor left, accept_same_user must report an error carrying "Too many open files"
// rather than an empty result. The connection stays queued, so read_notice afterwards still
// receives the whole notice.
TEST(SingleInstance, AConnectionThatCannotBeTakenForWantOfDescriptorsKeepsWaiting) {
  const auto folder = test::make_temp_dir("instance");
  auto first = claim_single_instance(folder, kId, {});
  ASSERT_TRUE(first) << first.error();
  auto& server = *std::get<std::unique_ptr<SingleInstanceServer>>(*first);
  const SecondStart notice{{"--again"}, "/"};
  auto second = claim_single_instance(folder, kId, notice);
  ASSERT_TRUE(second) << second.error();
  {
    test::DescriptorExhaustion exhausted;
    ASSERT_TRUE(exhausted.active());
    auto refused = server.accept_same_user();
    ASSERT_FALSE(refused) << "a failure, not \"nobody is waiting\"";
    EXPECT_NE(refused.error().find("Too many open files"), std::string::npos) << refused.error();
  }
  auto received = decode_second_start(read_notice(server));
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(*received, notice);
}

TEST(SingleInstance, NoticesThatAreNotWellFormedAreRefused) {
  // Refused in turn: an empty text, an array, a notice without cwd, a number among args, and args
  // given as a string instead of an array.
  for (const char* bad : {"", "[]", R"({"args":["a"]})", R"({"args":[1],"cwd":"/"})", R"({"args":"a","cwd":"/"})"}) {
    EXPECT_FALSE(decode_second_start(bad)) << bad;
  }
  // A text of 1048577 spaces (2^20 + 1) is refused as well.
  EXPECT_FALSE(decode_second_start(std::string((1 << 20) + 1, ' ')));
}

}  // namespace
}  // namespace quarvel
