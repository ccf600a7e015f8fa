// The end of an adopted tree, driven directly: what it leaves, how the reaper thread waits for
// that, and whether our process stays a subreaper while an end runs.
#include "common/process/adopted_orphans.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/process/child_process.hpp"
#include "support/eventually.hpp"
#include "support/exit_holder.hpp"
#include "support/process_runner.hpp"
#include "support/process_state.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag != 0;
}

// Gone from the process table: reaped, not merely dead.
bool reaped(pid_t pid) { return test::process_state(pid).letter == '?'; }

// A child of ours in a session of its own that sleeps until killed: what a command leaves. Its
// pid, once it leads its session, or 0. Any process of our user may trace it, as where Yama
// allows only a tracer's descendants.
pid_t start_session_leader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    for (;;) ::pause();
  }
  if (pid < 0 || !test::eventually([&] { return ::getsid(pid) == pid; })) return 0;
  return pid;
}

// A process that took our SIGKILL but whose exit a tracer holds cannot be reaped: the end leaves it
// within its bound, our process stays a subreaper, and the reaper thread reaps it once the tracer
// lets it go. Its pidfd is readable all that time, and the thread must not spin on it.
TEST(AdoptedOrphans, OneWhoseExitIsHeldIsLeftWithinTheBoundAndReapedWithoutSpinning) {
  const std::uint64_t since = boot_ticks_now();
  const pid_t held = start_session_leader();
  ASSERT_GT(held, 0);
  test::ExitHolder holder(held);
  if (!holder.refused().empty()) {
    ::kill(held, SIGKILL);
    ::waitpid(held, nullptr, 0);
    GTEST_SKIP() << holder.refused();
  }

  auto ending = std::async(std::launch::async, [since] { return end_adopted_tree(since); });
  const bool in_time = ending.wait_for(10s) == std::future_status::ready;
  if (!in_time) holder.release();  // lets the end, and the test, finish
  EXPECT_FALSE(ending.get()) << "it said that nothing was left";
  ASSERT_TRUE(in_time) << "the end waited without its bound for a process whose exit is held";
  ASSERT_EQ(test::process_state(held).letter, 'Z') << "it did not take the kill";
  EXPECT_TRUE(subreaper()) << "what it started would not pass to us when its exit comes";

  const auto cpu_before = test::cpu_time_of(::getpid());
  const auto started = Clock::now();
  std::this_thread::sleep_for(1s);
  const auto cpu = test::cpu_time_of(::getpid()) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_LT(cpu * 5, wall) << "the reaper thread spun: " << cpu.count() << " ms of processor time in "
                           << wall.count() << " ms";

  holder.release();
  EXPECT_TRUE(test::eventually([&] { return reaped(held); }, 10s)) << "not reaped once the tracer let it go";
  EXPECT_TRUE(test::eventually([] { return !subreaper(); }, 10s)) << "our process stayed a subreaper";
}

// Runs in a fresh copy of the tests (a death test), which it changes for good. Our process plays
// the core: it may no longer signal processes of another user, as a core cannot signal what its
// user's sudo runs. Command A leaves such a process (R) that has a child we may signal (C), which
// has one of its own (G). R ends while command B runs, so C passes to us, and the reaper thread's
// end for R begins; B ends meanwhile, closing its window, before that end kills C. The end holds a
// window of its own, so G passes to us when C dies, and is ended too. An empty text when all
// held, else what did not.
std::string race_reapers_end_against_the_last_window() {
  constexpr uid_t kOtherUser = 65534;
  // Our thread's, and so the reaper thread's once this thread starts it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, capabilities) != 0) return "cannot read our capabilities";
  capabilities[CAP_TO_INDEX(CAP_KILL)].effective &= ~CAP_TO_MASK(CAP_KILL);
  capabilities[CAP_TO_INDEX(CAP_KILL)].permitted &= ~CAP_TO_MASK(CAP_KILL);
  if (::syscall(SYS_capset, &header, capabilities) != 0) return "cannot drop CAP_KILL";

  int release[2];
  int report[2];
  int inner[2];
  if (::pipe2(release, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(inner, O_CLOEXEC) != 0) {
    return "no pipes";
  }
  const std::uint64_t since_a = boot_ticks_now();
  std::optional<AdoptionWindow> window_a = AdoptionWindow::open();
  if (!window_a) return "cannot open a window";
  const pid_t r = ::fork();
  if (r == 0) {
    ::close(release[1]);
    ::setsid();
    const pid_t c = ::fork();
    if (c == 0) {
      const pid_t g = ::fork();
      if (g == 0) {
        for (;;) ::pause();
      }
      [[maybe_unused]] auto written = ::write(inner[1], &g, sizeof g);
      for (;;) ::pause();
    }
    pid_t pids[2] = {c, 0};
    if (c < 0 || ::read(inner[0], &pids[1], sizeof pids[1]) != static_cast<ssize_t>(sizeof pids[1])) ::_exit(126);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(125);
    }
    [[maybe_unused]] auto written = ::write(report[1], pids, sizeof pids);
    char byte = 0;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(report[1]);
  pid_t pids[2] = {0, 0};
  if (r < 0 || ::read(report[0], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) return "R did not start";
  const pid_t c = pids[0];
  const pid_t g = pids[1];
  struct Cleanup {
    pid_t g;
    ~Cleanup() {
      if (!reaped(g)) ::kill(g, SIGKILL);
    }
  } cleanup{g};

  std::string failures;
  auto check = [&failures](bool held, const char* what) {
    if (!held) failures += std::string(what) + "\n";
  };
  check(!end_adopted_tree(since_a), "command A's end said that nothing was left");
  check(test::process_state(r).letter == 'S', "R, which refused our kill, was not left running");
  window_a.reset();
  check(!subreaper(), "R keeps our process a subreaper after command A's end");

  ChildSpec command;
  command.program = "/bin/sh";
  command.arguments = {"-c", "read line"};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  command.stdin_mode = ChildStdio::pipe;
  command.contain_descendants = true;
  command.new_session = true;
  command.adopt_orphans = true;
  auto command_b = spawn(command);
  if (!command_b) return failures + "command B did not start: " + command_b.error();
  {
    // No end passes over our children while this is held: the reaper thread's end for R waits.
    OwnChildStart hold;
    ::close(release[1]);
    check(test::eventually([&] { return reaped(r) && test::process_state(c).parent == ::getpid(); }),
          "R was not reaped, or C did not pass to us");
    command_b->close_stdin();
    check(command_b->end_tree(), "command B's tree did not end whole");
  }
  check(test::eventually([&] { return reaped(g); }, 10s),
        "G runs on: C died while our process was no subreaper, and G passed to init");
  check(test::eventually([&] { return reaped(c); }), "C was not ended");
  check(test::eventually([] { return !subreaper(); }), "the reaper's end left our process a subreaper");
  return failures;
}

TEST(AdoptedOrphans, TheReapersEndKeepsOurProcessASubreaperWhenTheLastCommandEnds) {
  if (::getuid() != 0) GTEST_SKIP() << "only tests run as root can start a process of another user";
  // A fresh copy of the tests runs it alone: it changes the whole process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto in_a_copy = [] {
    const std::string failures = race_reapers_end_against_the_last_window();
    if (!failures.empty()) std::fputs(failures.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(in_a_copy(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarvel
