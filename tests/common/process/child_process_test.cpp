#include "common/process/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/exit_holder.hpp"
#include "support/folder_processes.hpp"
#include "support/process_runner.hpp"
#include "support/process_state.hpp"
#include "support/sanitizer_build.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Deadline in(std::chrono::milliseconds span) { return Clock::now() + span; }

ChildSpec shell(std::string script) {
  ChildSpec launch;
  launch.program = "/bin/sh";
  launch.arguments = {"-c", std::move(script)};
  launch.environment = {{"PATH", "/usr/bin:/bin"}};
  return launch;
}

ChildProcess start(const ChildSpec& launch) {
  auto child = spawn(launch);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
// The failure kind, or none when the call succeeded.
template <class T>
std::optional<StreamErrorKind> failure_of(const StreamResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

bool gone_within(pid_t pid, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (!test::process_gone(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChildProcess, EchoRoundTripWithBufferedLines) {
  ChildSpec launch;
  launch.program = "/bin/cat";
  auto child = start(launch);
  ASSERT_TRUE(child.write_all("one\ntwo\n\nlast", in(3s)).has_value());
  EXPECT_EQ(child.read_line(100, in(3s)), "one");
  EXPECT_EQ(child.read_line(100, in(3s)), "two");
  EXPECT_EQ(child.read_line(100, in(3s)), "");
  child.close_stdin();
  auto cut = child.read_line(100, in(3s));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, StreamErrorKind::incomplete);
  auto end = child.read_line(100, in(3s));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, StreamErrorKind::end_of_input);
  auto status = child.wait(in(3s));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, LineLimitIsTheLengthWithoutTheLineFeed) {
  auto child = start(shell("printf '0123456789\\n0123456789A\\n'; printf 'x\\n'"));
  EXPECT_EQ(child.read_line(10, in(3s)), "0123456789");
  auto long_line = child.read_line(10, in(3s));
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().kind, StreamErrorKind::too_long);

  // Lines that span many reads of the pipe.
  auto big = start(shell("for n in 1 2; do head -c 200000 /dev/zero | tr '\\0' a; echo; echo next$n; done"));
  EXPECT_EQ(big.read_line(200000, in(3s)), std::string(200000, 'a'));
  EXPECT_EQ(big.read_line(200000, in(3s)), "next1");
  auto over = big.read_line(199999, in(3s));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, StreamErrorKind::too_long);

  // Long lines that arrive alone (handed over whole) and long lines followed at once by
  // others (copied out of the buffer), around the 64 KiB a read takes.
  for (const std::size_t size : {65'535u, 65'536u, 65'537u, 3u << 20}) {
    const std::string text = std::to_string(size);
    auto alone = start(shell("head -c " + text + " /dev/zero | tr '\\0' b; echo; sleep 0.2; echo tail"));
    EXPECT_EQ(alone.read_line(size, in(5s)), std::string(size, 'b')) << size;
    EXPECT_EQ(alone.read_line(size, in(5s)), "tail") << size;
    auto together = start(shell("{ head -c " + text + " /dev/zero | tr '\\0' c; printf '\\nx\\ny\\n'; } | cat"));
    EXPECT_EQ(together.read_line(size, in(5s)), std::string(size, 'c')) << size;
    EXPECT_EQ(together.read_line(size, in(5s)), "x") << size;
    EXPECT_EQ(together.read_line(size, in(5s)), "y") << size;
  }

  auto chunks = start(shell("printf abcdef"));
  EXPECT_EQ(chunks.read_some(4, in(3s)), "abcd");
  EXPECT_EQ(chunks.read_some(4, in(3s)), "ef");
  EXPECT_EQ(failure_of(chunks.read_some(4, in(3s))), StreamErrorKind::end_of_input);

  auto silent = start(shell("exit 0"));
  auto end = silent.read_line(10, in(3s));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, StreamErrorKind::end_of_input);
}

TEST(ChildProcess, ReadsTimeOutAndCancelWakesABlockedRead) {
  auto child = start(shell("sleep 30"));
  auto started = Clock::now();
  auto timed_out = child.read_line(100, in(200ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, StreamErrorKind::timed_out);
  EXPECT_GE(Clock::now() - started, 190ms);

  std::stop_source stop;
  std::atomic<pid_t> reader{0};
  auto blocked = std::async(std::launch::async, [&] {
    reader = ::gettid();
    return child.read_line(100, in(30s), stop.get_token());
  });
  // The cancel lands while the read blocks, not before it began.
  ASSERT_TRUE(test::eventually([&] { return reader.load() != 0; }));
  ASSERT_TRUE(test::wait_until_thread_sleeps(reader.load()));
  stop.request_stop();
  // Long before the read's own 30 s deadline.
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto cancelled = blocked.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, StreamErrorKind::cancelled);

  auto waited = child.wait(in(200ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, StreamErrorKind::timed_out);
}

TEST(ChildProcess, SeesExactlyTheGivenEnvironmentAndWorkingFolder) {
  const auto folder = test::make_temp_dir("child-cwd");
  test::ScopedEnv mark("QUARVEL_TEST_MARK", "from-core");
  auto launch = shell("echo \"$FOO|$(pwd -P)|${QUARVEL_TEST_MARK-unset}|${HOME-unset}\"");
  launch.environment.emplace_back("FOO", "bar baz");
  launch.working_folder = folder;
  auto child = start(launch);
  EXPECT_EQ(child.read_line(4096, in(3s)),
            "bar baz|" + std::filesystem::canonical(folder).string() + "|unset|unset");

  auto inherited = shell("echo \"${QUARVEL_TEST_MARK-unset}\"");
  inherited.environment.clear();
  inherited.inherit_environment = true;
  auto second = start(inherited);
  EXPECT_EQ(second.read_line(4096, in(3s)), "from-core");
}

TEST(ChildProcess, AnAddressSpaceLimitHoldsFromTheStartAndLeavesNoCoreFile) {
  auto limits = shell("ulimit -v; ulimit -c");
  limits.address_space_limit = std::uint64_t{64} << 20;
  auto limited = start(limits);
  EXPECT_EQ(limited.read_to_end(100, in(10s)), "65536\n0\n");  // KiB; no core file

  // dd allocates its 100 MiB block at once: refused under the limit, granted without it.
  auto hungry = shell("dd if=/dev/zero of=/dev/null bs=100M count=1 2>/dev/null && echo granted || echo refused");
  hungry.address_space_limit = std::uint64_t{64} << 20;
  auto refused = start(hungry);
  EXPECT_EQ(refused.read_to_end(100, in(20s)), "refused\n");
  hungry.address_space_limit.reset();
  auto granted = start(hungry);
  EXPECT_EQ(granted.read_to_end(100, in(20s)), "granted\n");

  auto zero = shell("true");
  zero.address_space_limit = 0;
  EXPECT_FALSE(spawn(zero).has_value());
}

TEST(ChildProcess, InputGivenAsBytesArrivesWholeAndEnds) {
  auto launch = shell("wc -c");
  launch.stdin_mode = ChildStdio::bytes;
  const std::string big(3 << 20, 'x');
  launch.stdin_bytes = {"ab", big, "cd"};
  auto child = start(launch);
  EXPECT_EQ(child.read_to_end(100, in(10s)), std::to_string(big.size() + 4) + "\n");
  EXPECT_EQ(failure_of(child.write_all("more", in(1s))), StreamErrorKind::io_error);

  auto empty = shell("wc -c");
  empty.stdin_mode = ChildStdio::bytes;
  auto nothing = start(empty);
  EXPECT_EQ(nothing.read_to_end(100, in(10s)), "0\n");

  auto misplaced = shell("true");
  misplaced.stdin_bytes = {"x"};
  EXPECT_FALSE(spawn(misplaced).has_value());
  auto output = shell("true");
  output.stdout_mode = ChildStdio::bytes;
  EXPECT_FALSE(spawn(output).has_value());
}

TEST(ChildProcess, ReportsExitCodesSignalsAndBothOutputs) {
  auto launch = shell("printf out; printf err >&2; exit 3");
  launch.stderr_mode = ChildStdio::pipe;
  auto child = start(launch);
  EXPECT_EQ(child.read_to_end(100, in(3s)), "out");
  EXPECT_EQ(child.read_to_end(100, in(3s), {}, ChildOutput::standard_error), "err");
  auto status = child.wait(in(3s));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->signal.has_value());

  auto too_much = start(shell("printf 12345"));
  auto refused = too_much.read_to_end(4, in(3s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StreamErrorKind::too_long);

  auto sleeper = start(shell("sleep 30"));
  sleeper.kill();
  auto killed = sleeper.wait(in(3s));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->code.has_value());

  // Not a pipe: a clear failure, not a crash.
  EXPECT_EQ(failure_of(sleeper.read_line(10, in(1s), {}, ChildOutput::standard_error)), StreamErrorKind::io_error);
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFailsWithoutKillingUs) {
  auto gone = start(shell("exit 0"));
  ASSERT_TRUE(gone.wait(in(3s)).has_value());
  auto broken = gone.write_all(std::string(1 << 20, 'x'), in(3s));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StreamErrorKind::io_error);

  // A child that never reads: the pipe fills and the write times out.
  auto deaf = start(shell("sleep 30"));
  auto full = deaf.write_all(std::string(1 << 20, 'x'), in(200ms));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, StreamErrorKind::timed_out);
}

TEST(ChildProcess, StartFailuresAreErrors) {
  ChildSpec missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(spawn(missing).has_value());

  auto bad_folder = shell("true");
  bad_folder.working_folder = "/nonexistent/folder";
  EXPECT_FALSE(spawn(bad_folder).has_value());

  auto bad_variable = shell("true");
  bad_variable.environment.emplace_back("A=B", "1");
  EXPECT_FALSE(spawn(bad_variable).has_value());

  auto both = shell("true");
  both.inherit_environment = true;
  EXPECT_FALSE(spawn(both).has_value());
}

TEST(ChildProcess, DroppingTheHandleKillsTheChildAndWhatItStarted) {
  pid_t child_pid = 0;
  pid_t grandchild = 0;
  {
    auto child = start(shell("sleep 60 & echo $!; wait"));
    child_pid = child.pid();
    auto line = child.read_line(32, in(3s));
    ASSERT_TRUE(line.has_value());
    grandchild = std::stoi(*line);
    ASSERT_FALSE(test::process_gone(grandchild));
  }
  EXPECT_TRUE(gone_within(child_pid, 3s));
  EXPECT_TRUE(gone_within(grandchild, 3s));

  // Also after the child itself has ended and been waited for.
  {
    auto child = start(shell("sleep 60 >/dev/null 2>&1 & echo $!"));
    grandchild = std::stoi(child.read_line(32, in(3s)).value_or("0"));
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(child.wait(in(3s)).has_value());
    ASSERT_FALSE(test::process_gone(grandchild));
  }
  EXPECT_TRUE(gone_within(grandchild, 3s));
}

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
  // A forked copy of this test starts a child, reports its pid and exits.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    auto child = spawn(shell("sleep 60"));
    if (!child) ::_exit(1);
    const pid_t pid = child->pid();
    [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // no destructors: only the death signal can end the child
  }
  ::close(report[1]);
  pid_t orphan = 0;
  const auto got = ::read(report[0], &orphan, sizeof orphan);
  ::close(report[0]);
  ::waitpid(parent, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof orphan));
  EXPECT_TRUE(gone_within(orphan, 3s));
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// A child started from a short-lived thread outlives that thread.
TEST(ChildProcessLifetime, SurvivesTheEndOfTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", "read line; echo \"got $line\""};
    spec.stdin_mode = ChildStdio::pipe;
    spec.stdout_mode = ChildStdio::pipe;
    auto started = spawn(spec);
    ASSERT_TRUE(started.has_value()) << started.error();
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(child->write_all("hello\n", deadline, {}).has_value());
  auto line = child->read_line(100, deadline, {});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "got hello");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

using namespace std::chrono_literals;

ChildSpec contained_shell(std::string script) {
  ChildSpec launch;
  launch.program = "/bin/sh";
  launch.arguments = {"-c", std::move(script)};
  launch.environment = {{"PATH", "/usr/bin:/bin"}};
  launch.contain_descendants = true;
  return launch;
}

bool gone_soon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Deadline soon() { return std::chrono::steady_clock::now() + 5s; }

// Starts a grandchild in the child's group and one in a session of its own, and reports
// both (the second once it has left the group).
constexpr const char* kTwoSleepers = "sleep 60 & echo $!; setsid sh -c 'echo $$; exec sleep 60' & wait";

TEST(ContainedChild, DroppingTheHandleEndsAlsoWhatLeftTheProcessGroup) {
  pid_t child_pid = 0;
  pid_t in_group = 0;
  pid_t escaped = 0;
  {
    auto child = spawn(contained_shell(kTwoSleepers));
    ASSERT_TRUE(child.has_value()) << child.error();
    child_pid = child->pid();
    in_group = std::stoi(child->read_line(32, soon()).value_or("0"));
    escaped = std::stoi(child->read_line(32, soon()).value_or("0"));
    ASSERT_GT(in_group, 0);
    ASSERT_GT(escaped, 0);
    ASSERT_FALSE(test::process_gone(escaped));
    ASSERT_NE(::getpgid(escaped), ::getpgid(child_pid));
  }
  // The handle waited for the guard, which waited for the whole tree.
  EXPECT_TRUE(test::process_gone(child_pid));
  EXPECT_TRUE(test::process_gone(in_group));
  EXPECT_TRUE(test::process_gone(escaped));
}

TEST(ContainedChild, WaitSeesTheChildsEndWhileWhatItStartedLivesOnUntilTheDrop) {
  pid_t sleeper = 0;
  {
    auto child = spawn(contained_shell("setsid sleep 60 >/dev/null 2>&1 & echo $!; exit 7"));
    ASSERT_TRUE(child.has_value()) << child.error();
    sleeper = std::stoi(child->read_line(32, soon()).value_or("0"));
    auto status = child->wait(soon());
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->code, 7);
    EXPECT_EQ(child->wait(soon())->code, 7) << "later waits give the same status";
    EXPECT_FALSE(test::process_gone(sleeper));
  }
  EXPECT_TRUE(test::process_gone(sleeper));

  auto killed = spawn(contained_shell("sleep 60"));
  ASSERT_TRUE(killed.has_value()) << killed.error();
  killed->kill();
  killed->kill();
  auto status = killed->wait(soon());
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ContainedChild, TheGuardSeesTheChildsEndWhenWeIgnoreChildSignals) {
  // An ignored SIGCHLD survives the guard's exec and would have the kernel reap the child
  // behind the guard's back, leaving it nothing to report.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  struct Restore {
    const struct sigaction& before;
    ~Restore() { ::sigaction(SIGCHLD, &before, nullptr); }
  } restore{before};

  pid_t sleeper = 0;
  {
    auto child = spawn(contained_shell("setsid sleep 60 >/dev/null 2>&1 & echo $!; exit 3"));
    ASSERT_TRUE(child.has_value()) << child.error();
    sleeper = std::stoi(child->read_line(32, soon()).value_or("0"));
    ASSERT_GT(sleeper, 0);
    auto status = child->wait(soon());
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->code, 3);
  }
  EXPECT_TRUE(test::process_gone(sleeper));
}

TEST(ContainedChild, StartsWithTheGivenEnvironmentFolderAndPipes) {
  const auto folder = test::make_temp_dir("contained");
  auto launch = contained_shell("read line; echo \"$line|$(pwd -P)|${PATH}\"; echo oops >&2");
  launch.working_folder = folder;
  launch.stderr_mode = ChildStdio::pipe;
  auto child = spawn(launch);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->write_all("hello\n", soon()).has_value());
  EXPECT_EQ(child->read_line(4096, soon()), "hello|" + std::filesystem::canonical(folder).string() + "|/usr/bin:/bin");
  EXPECT_EQ(child->read_line(100, soon(), {}, ChildOutput::standard_error), "oops");

  auto missing = contained_shell("true");
  missing.program = "/nonexistent/program";
  auto refused = spawn_child(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, SpawnStep::start);

  auto uncontained = contained_shell("true");
  uncontained.contain_descendants = false;
  uncontained.orphan_folder = folder;
  EXPECT_FALSE(spawn(uncontained).has_value()) << "only a guard can clean an orphan folder";
}

TEST(ContainedChild, TheTreeEndsAndTheOrphanFolderGoesWhenOurProcessDies) {
  const auto folder = test::make_temp_dir("orphan");
  std::filesystem::create_directories(folder / "inner" / "deeper");
  std::ofstream(folder / "inner" / "file.txt") << "x";
  const auto outside = test::make_temp_dir("outside");
  std::ofstream(outside / "keep.txt") << "x";
  std::filesystem::create_directory_symlink(outside, folder / "inner" / "link");

  // A forked copy of this test starts the child, reports the pids and dies without a word.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    auto launch = contained_shell(kTwoSleepers);
    launch.orphan_folder = folder;
    auto child = spawn(launch);
    if (!child) ::_exit(1);
    pid_t pids[3] = {child->pid(), 0, 0};
    pids[1] = std::stoi(child->read_line(32, soon()).value_or("0"));
    pids[2] = std::stoi(child->read_line(32, soon()).value_or("0"));
    [[maybe_unused]] auto written = ::write(report[1], pids, sizeof pids);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(report[1]);
  pid_t pids[3] = {};
  const auto got = ::read(report[0], pids, sizeof pids);
  ::close(report[0]);
  ::waitpid(parent, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids));
  for (pid_t pid : pids) EXPECT_TRUE(gone_soon(pid)) << pid;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt")) << "the link was removed, not followed";
}

// The program a process runs, from its command line: its executable's link is closed to us
// when the process made itself non-dumpable, as the guard does.
std::filesystem::path program_of(pid_t pid) {
  std::ifstream command_line("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(command_line, first, '\0');
  return first;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ContainedChild, RunsBelowTheSmallGuardProgramAndInheritsNothingElseOfOurs) {
  // Memory of ours a copy would have to carry.
  std::vector<char> ballast(64 << 20, 'x');
  auto child = spawn(contained_shell("ls /proc/self/fd; echo end; read line"));
  ASSERT_TRUE(child.has_value()) << child.error();
  std::vector<std::string> descriptors;
  for (;;) {
    auto line = child->read_line(100, soon());
    ASSERT_TRUE(line.has_value());
    if (*line == "end") break;
    descriptors.push_back(*line);
  }
  // 0 to 2, and the one ls opened to list the folder: no pipe of the guard's, no other
  // child's lifeline.
  EXPECT_EQ(descriptors.size(), 4u) << ::testing::PrintToString(descriptors);

  const pid_t guard = test::process_state(child->pid()).parent;
  ASSERT_GT(guard, 0);
  EXPECT_EQ(program_of(guard).filename(), "quarvel-job-guard");
  EXPECT_LT(resident_kib(guard), 16 * 1024) << "the guard holds none of our memory";
  EXPECT_GT(resident_kib(::getpid()), 64 * 1024);
  EXPECT_EQ(ballast[ballast.size() / 2], 'x');
}

TEST(ContainedChild, TheGuardProgramRunByHandSignalsNothingThatIsNotItsChild) {
  // A stranger to the guard: our child, its grandparent.
  auto stranger = start(shell("sleep 60"));
  const auto guard_program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quarvel-job-guard";
  const std::string pid = std::to_string(stranger.pid());
  const std::vector<std::vector<std::string>> arguments = {
      {pid, ""}, {pid, "/tmp"}, {}, {pid}, {pid, "", "extra"}, {"", ""}, {"0", ""}, {"-1", ""}, {"12x", ""},
      {"99999999999999999999", ""}};
  for (const auto& given : arguments) {
    ChildSpec launch;
    launch.program = guard_program;
    launch.arguments = given;
    auto guard = start(launch);
    auto ended = guard.wait(in(10s));
    ASSERT_TRUE(ended.has_value()) << ::testing::PrintToString(given);
    EXPECT_EQ(ended->code, 127) << ::testing::PrintToString(given);
  }
  EXPECT_FALSE(test::process_gone(stranger.pid()));
}

// A shell that starts a sleeper in a session of its own and prints its pid.
constexpr const char* kEscapedSleeper = "setsid sh -c 'echo $$; exec sleep 60' & wait";

// Runs in a fork of the test (async-signal-safe calls only): becomes the guard of a shell that
// runs `script` with its standard output on `report`, as a starter leaves a guard (descriptors
// 3 to 6), given the list of its children or not; both as `user` when it is not 0.
[[noreturn]] void become_guard_by_hand(const char* program, bool listed, int lifeline, int status, int report,
                                       const char* script = kEscapedSleeper, uid_t user = 0) {
  if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                    ::setresuid(user, user, user) != 0)) {
    ::_exit(125);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(report, 1);
    ::execl("/bin/sh", "sh", "-c", script, nullptr);
    ::_exit(127);
  }
  if (child < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(126);
  int list = listed ? ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC) : -1;
  int child_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  for (int* fd : {&lifeline, &status, &list, &child_pidfd}) {
    if (*fd >= 0) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 7);
  }
  if (::dup2(lifeline, 3) < 0 || ::dup2(status, 4) < 0 || ::dup2(child_pidfd, 6) < 0) ::_exit(126);
  if (list >= 0 ? ::dup2(list, 5) < 0 : ::close(5) != 0 && errno != EBADF) ::_exit(126);
  char pid_text[16];
  int length = 0;
  for (pid_t rest = child; rest > 0; rest /= 10) ++length;
  pid_text[length] = '\0';
  for (pid_t rest = child; rest > 0; rest /= 10) pid_text[--length] = static_cast<char>('0' + rest % 10);
  char no_folder[] = "";
  char* argv[] = {const_cast<char*>(program), pid_text, no_folder, nullptr};
  char* envp[] = {nullptr};
  ::execve(program, argv, envp);
  ::_exit(127);
}

// A guard started by hand in a fork of the test, with our ends of what a starter hands it.
struct HandStartedGuard {
  pid_t pid = -1;
  int lifeline = -1;  // "K" asks it to end its tree
  int status = -1;    // how its child ended
  int report = -1;    // the shell's standard output

  HandStartedGuard() = default;
  HandStartedGuard(const HandStartedGuard&) = delete;
  HandStartedGuard& operator=(const HandStartedGuard&) = delete;
  ~HandStartedGuard() {
    for (int ours : {lifeline, status, report}) {
      if (ours >= 0) ::close(ours);
    }
  }

  // The shell's first line, with its newline: what came of it within 10 s.
  std::string first_line() const {
    std::string line;
    char byte = 0;
    pollfd printed{report, POLLIN, 0};
    while (byte != '\n' && ::poll(&printed, 1, 10'000) == 1 && ::read(report, &byte, 1) == 1) line += byte;
    return line;
  }

  // Asks the guard to end its tree: its wait status, or none when it had not exited within 10 s
  // (then it is killed, so that the test ends).
  std::optional<int> end_tree() const {
    if (::send(lifeline, "K", 1, MSG_NOSIGNAL) != 1) return std::nullopt;
    int ended = 0;
    if (test::eventually([&] { return ::waitpid(pid, &ended, WNOHANG) == pid; }, 10s)) return ended;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }

  // The child's end as the guard reports it: {exit code, signal}.
  std::array<std::int32_t, 2> child_end() const {
    std::array<std::int32_t, 2> reported{-1, -1};
    if (::read(status, reported.data(), sizeof reported) != static_cast<ssize_t>(sizeof reported)) return {-1, -1};
    return reported;
  }
};

void start_guard_by_hand(HandStartedGuard& guard, const char* program, bool listed,
                         const char* script = kEscapedSleeper, uid_t user = 0) {
  int lifeline[2];
  int status[2];
  int report[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline), 0);
  ASSERT_EQ(::pipe2(status, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  guard.pid = ::fork();
  ASSERT_GE(guard.pid, 0);
  if (guard.pid == 0) become_guard_by_hand(program, listed, lifeline[1], status[1], report[1], script, user);
  for (int theirs : {lifeline[1], status[1], report[1]}) ::close(theirs);
  guard.lifeline = lifeline[0];
  guard.status = status[0];
  guard.report = report[0];
}

// Without the list of its children a guard can end only the child's group: its exit status
// says so, so that its starter ends the rest.
TEST(ContainedChild, AGuardThatCannotListItsChildrenSaysSo) {
  const auto guard_program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quarvel-job-guard";
  for (const bool listed : {true, false}) {
    HandStartedGuard guard;
    ASSERT_NO_FATAL_FAILURE(start_guard_by_hand(guard, guard_program.c_str(), listed));
    const pid_t escaped = std::atoi(guard.first_line().c_str());
    ASSERT_GT(escaped, 0) << "listed " << listed;

    const auto ended = guard.end_tree();
    ASSERT_TRUE(ended.has_value()) << "listed " << listed;
    ASSERT_TRUE(WIFEXITED(*ended)) << "listed " << listed;
    EXPECT_EQ(WEXITSTATUS(*ended), listed ? 0 : 1);
    const auto child_end = guard.child_end();
    EXPECT_EQ(child_end[0], 0) << "the child was ended by a signal";
    EXPECT_EQ(child_end[1], SIGKILL);
    if (listed) {
      EXPECT_TRUE(test::process_gone(escaped));
    } else {
      EXPECT_FALSE(test::process_gone(escaped)) << "what left the group lives on";
      ::kill(escaped, SIGKILL);
    }
  }
}

// A guard never waits for a child it may not signal: a set-user-ID program that took root's ids,
// as one that sudo runs has them. Asked to end, it ends what it can and exits 1 at once,
// leaving that child to the subreaper above it, rather than holding its starter until the
// child ends.
TEST(ContainedChild, AGuardLeavesAChildItCannotSignalAndSaysSo) {
  if (::getuid() != 0) GTEST_SKIP() << "only tests run as root can make a set-user-ID root program";
  char name[] = "/tmp/quarvel-unsignalable-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::filesystem::path folder = name;
  struct Removal {
    std::filesystem::path folder;
    ~Removal() { std::filesystem::remove_all(folder); }
  } removal{folder};
  struct statvfs mount {};
  ASSERT_EQ(::statvfs(folder.c_str(), &mount), 0);
  if ((mount.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << folder << " is on a nosuid mount";
  // The guard and the sleeper where the unprivileged user may run them, the sleeper
  // set-user-ID root.
  const auto guard_program = folder / "quarvel-job-guard";
  const auto sleeper = folder / "quarvel-root-sleeper";
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quarvel-job-guard",
                             guard_program);
  std::filesystem::copy_file(QUARVEL_ROOT_SLEEPER_EXE, sleeper);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(guard_program.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sleeper.c_str(), 04755), 0);
  const auto pid_file = folder / "sleeper.pid";
  // Once the file is there, the sleeper holds root's ids.
  const std::string script = sleeper.string() + " 30 " + pid_file.string() + " & until [ -e " + pid_file.string() +
                             " ]; do sleep 0.01; done; echo started; wait";

  HandStartedGuard guard;
  ASSERT_NO_FATAL_FAILURE(start_guard_by_hand(guard, guard_program.c_str(), true, script.c_str(), 65534));
  ASSERT_EQ(guard.first_line(), "started\n");
  std::ifstream written(pid_file);
  pid_t left = 0;
  written >> left;
  ASSERT_GT(left, 0);
  struct SleeperEnd {
    pid_t pid;
    ~SleeperEnd() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);  // fails at once unless it passed to us
    }
  } end_sleeper{left};

  // Far below the 30 s the sleeper runs.
  const auto ended = guard.end_tree();
  ASSERT_TRUE(ended.has_value()) << "the guard waited for a child it cannot signal";
  ASSERT_TRUE(WIFEXITED(*ended));
  EXPECT_EQ(WEXITSTATUS(*ended), 1) << "the guard did not say that it left part of its tree";
  const auto child_end = guard.child_end();
  EXPECT_EQ(child_end[0], 0) << "the shell was ended by a signal";
  EXPECT_EQ(child_end[1], SIGKILL);
  EXPECT_FALSE(test::process_gone(left)) << "the sleeper runs on";
}

// A stopped guard cannot end its tree: ending the child kills the guard after a short grace
// rather than waiting for it.
TEST(ContainedChild, AStoppedGuardIsKilledWithinItsBound) {
  auto child = spawn(contained_shell("echo started; exec sleep 60"));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->read_line(100, soon()), "started");
  const pid_t guard = test::process_state(child->pid()).parent;
  ASSERT_GT(guard, 0);
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  ASSERT_TRUE(test::eventually([&] { return test::process_state(guard).letter == 'T'; }));
  auto ended = std::async(std::launch::async, [&] { child->end_tree(); });
  const bool in_time = ended.wait_for(5s) == std::future_status::ready;
  if (!in_time) ::kill(guard, SIGKILL);  // lets the test end instead of hanging
  ended.get();
  EXPECT_TRUE(in_time) << "the stopped guard was not killed";
  EXPECT_TRUE(test::process_gone(guard));
  EXPECT_TRUE(gone_soon(child->pid())) << "the child dies with its guard";
}

// A killed guard's tree passes to us when we adopt the child's orphans, and the handle's end
// ends what had left the child's group: also when another command started and ended while this
// one ran, whose end must not end our adoption.
TEST(ContainedChild, WhatAKilledGuardLeavesIsEndedByUs) {
  for (const bool another_ran : {false, true}) {
    const auto folder = test::make_temp_dir("adopted");
    auto launch = contained_shell("setsid sh -c 'echo $$; exec sleep 60' & wait");
    launch.new_session = true;
    launch.adopt_orphans = true;
    launch.working_folder = folder;
    pid_t escaped = 0;
    {
      auto child = spawn(launch);
      ASSERT_TRUE(child.has_value()) << child.error();
      escaped = std::stoi(child->read_line(32, soon()).value_or("0"));
      ASSERT_GT(escaped, 0);
      ASSERT_EQ(::getsid(escaped), escaped) << "it left the child's session";
      if (another_ran) {
        auto other_launch = contained_shell("true");
        other_launch.new_session = true;
        other_launch.adopt_orphans = true;
        auto other = spawn(other_launch);
        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_TRUE(other->wait(soon()).has_value());
        EXPECT_TRUE(other->end_tree());
      }
      const pid_t guard = test::process_state(child->pid()).parent;
      ASSERT_GT(guard, 0);
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
      ASSERT_TRUE(test::eventually([&] { return test::process_gone(guard); }));
      EXPECT_FALSE(test::process_gone(escaped)) << "another ran: " << another_ran;
    }
    EXPECT_TRUE(test::process_gone(escaped)) << "another ran: " << another_ran;
    EXPECT_EQ(test::processes_in_folder(folder), std::vector<pid_t>{}) << "another ran: " << another_ran;
    if (!test::process_gone(escaped)) ::kill(escaped, SIGKILL);
  }

  auto apart = contained_shell("true");
  apart.adopt_orphans = true;
  EXPECT_FALSE(spawn(apart).has_value()) << "only a child of another session can be told from ours";
}

// A guard whose exit a tracer holds (the user may trace their own processes) does not end when
// killed, as one asleep in the kernel would not: the end leaves it within a bound rather than
// waiting for it, and says the tree did not end whole; the guard is reaped once it can be.
TEST(ContainedChild, AKilledGuardThatHasNotEndedIsLeftAndReapedLater) {
  auto launch = contained_shell("echo started; exec sleep 60");
  launch.new_session = true;
  launch.adopt_orphans = true;
  auto child = spawn(launch);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->read_line(100, soon()), "started");
  const pid_t guard = test::process_state(child->pid()).parent;
  ASSERT_GT(guard, 0);
  test::ExitHolder holder(guard);
  if (!holder.refused().empty()) GTEST_SKIP() << holder.refused();

  auto ending = std::async(std::launch::async, [&] { return child->end_tree(); });
  const bool in_time = ending.wait_for(10s) == std::future_status::ready;
  if (!in_time) holder.release();  // lets the end, and the test, finish
  const bool whole = ending.get();
  ASSERT_TRUE(in_time) << "the end waited without a bound for a killed guard";
  EXPECT_FALSE(whole) << "a guard that has not ended counts as part of the tree left";
  EXPECT_EQ(test::process_state(guard).letter, 'Z') << "the guard did not take the kill";
  EXPECT_TRUE(gone_soon(child->pid())) << "the child outlived its guard";

  holder.release();
  EXPECT_TRUE(test::eventually([&] { return test::process_state(guard).letter == '?'; }, 10s))
      << "the guard was left our zombie";
}

// Starts a program the way GLib starts one that the desktop opens: fork, fork and exec, the middle
// process exiting at once and reaped by us, so that the program passes to the nearest
// subreaper. Its pid, or 0.
pid_t start_double_forked(const char* script) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/sh", "sh", "-c", script, nullptr);
      ::_exit(127);
    }
    [[maybe_unused]] auto written = ::write(report[1], &program, sizeof program);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t program = 0;
  if (middle < 0 || ::read(report[0], &program, sizeof program) != static_cast<ssize_t>(sizeof program)) program = 0;
  ::close(report[0]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  return program;
}

// Once a command that adopts its orphans has ended, our process adopts nothing more: a program
// the desktop opens afterwards, double-forked, passes to init rather than staying our zombie.
TEST(ContainedChild, AfterACommandAProgramTheDesktopOpensIsNotLeftOurZombie) {
  auto launch = contained_shell("setsid sh -c 'exit 0' & wait");
  launch.new_session = true;
  launch.adopt_orphans = true;
  {
    auto command = spawn(launch);
    ASSERT_TRUE(command.has_value()) << command.error();
    ASSERT_TRUE(command->wait(soon()).has_value());
    command->end_tree();
  }
  const pid_t program = start_double_forked("exit 0");
  ASSERT_GT(program, 0);
  // It ends at once: then it is gone, or a zombie of whoever it passed to.
  ASSERT_TRUE(test::eventually([&] { return test::process_gone(program); }, 10s));
  const bool our_zombie = test::process_state(program).parent == ::getpid();
  if (our_zombie) ::waitpid(program, nullptr, 0);
  EXPECT_FALSE(our_zombie) << "it passed to us and stayed our zombie";
}

// Where the user's hard limits are lower than a child asks for, the child gets them.
TEST(ContainedChild, LimitsStayWithinTheHardLimitsWeHave) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kNoAddressSpaceLimit);
  // A fresh copy of the tests runs this one alone: a fork of this process would lack the
  // thread that starts children.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto clamped_in_a_copy = [] {
    // Root may raise a hard limit: the check needs a user who may not.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    rlimit processes{};
    if (::getrlimit(RLIMIT_NPROC, &processes) != 0) ::_exit(4);
    processes.rlim_max = processes.rlim_cur = std::min<rlim_t>(processes.rlim_max, 100'000) - 1;
    const rlimit space{std::uint64_t{8} << 30, std::uint64_t{8} << 30};
    if (::setrlimit(RLIMIT_AS, &space) != 0 || ::setrlimit(RLIMIT_NPROC, &processes) != 0) ::_exit(4);
    ChildSpec launch = shell("ulimit -v; ulimit -p");
    launch.address_space_limit = std::uint64_t{64} << 30;
    launch.added_process_limit = 1'000'000;
    auto child = spawn(launch);
    if (!child) ::_exit(5);
    const bool clamped = child->read_line(100, soon()) == std::to_string((std::uint64_t{8} << 30) / 1024) &&
                         child->read_line(100, soon()) == std::to_string(processes.rlim_max);
    ::_exit(clamped ? 0 : 6);
  };
  EXPECT_EXIT(clamped_in_a_copy(), ::testing::ExitedWithCode(0), "");
}

TEST(ContainedChild, ADroppedHandleLeavesTheOrphanFolderToItsOwner) {
  const auto folder = test::make_temp_dir("owned");
  {
    auto launch = contained_shell("sleep 60");
    launch.orphan_folder = folder;
    auto child = spawn(launch);
    ASSERT_TRUE(child.has_value()) << child.error();
  }
  EXPECT_TRUE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace quarvel
