// Hostile terminal commands: none may outlive its call, hold it open, flood the core or the
// desktop, or reach a terminal, whatever it does to the processes above it. Each runs in the
// probe program (the core's own run), as an unprivileged user under an outer process limit
// when the tests run as root (who is exempt from the command's own bound), so a broken bound
// cannot starve the machine. The command runs in the core's own namespaces, as in the user's
// own terminal, so it can kill, stop or limit the processes above it.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process/user_tasks.hpp"
#include "local_agent/terminal/bash_run.hpp"
#include "support/folder_processes.hpp"
#include "support/eventually.hpp"
#include "support/process_runner.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUnprivileged = 65534;  // nobody
// An id of no account and of no other test, for a probe whose user's tasks are counted: the
// tests beside it run theirs as nobody.
constexpr uid_t kCountedUser = 65533;
// The outer bound, far above the command's own: only a broken bound reaches it.
constexpr std::uint64_t kOuterExtraProcesses = 3'000;

uid_t probe_user(uid_t as_root = kUnprivileged) { return ::getuid() == 0 ? as_root : ::getuid(); }

// A folder of its own for each command, which the probe's user may write.
class Workspace {
 public:
  Workspace() {
    char name[] = "/tmp/quarvel-hostile-XXXXXX";
    folder_ = ::mkdtemp(name);
    ::chmod(folder_.c_str(), 0777);
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

struct ProbeRun {
  std::optional<std::uint64_t> hard_process_limit = {};  // the user's, around the probe
  std::string cancel_file = {};  // a name in the folder whose appearance cancels the run
  uid_t user = kUnprivileged;     // whom the probe runs as, when the tests run as root
};

// The probe and the job guard beside it, where the probe's user may run them: the build folder
// may sit below a folder only root can enter.
const std::string& probe_program() {
  static const std::string program = []() -> std::string {
    if (::getuid() != 0) return QUARVEL_TERMINAL_PROBE_EXE;
    char name[] = "/tmp/quarvel-probe-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(name);
    ::chmod(folder.c_str(), 0755);
    const std::filesystem::path probe = QUARVEL_TERMINAL_PROBE_EXE;
    for (const auto& file : {probe, probe.parent_path() / "quarvel-job-guard"}) {
      std::filesystem::copy_file(file, folder / file.filename());
      ::chmod((folder / file.filename()).c_str(), 0755);
    }
    static const struct Removal {
      std::filesystem::path folder;
      ~Removal() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    } removal{folder};
    return (folder / probe.filename()).string();
  }();
  return program;
}

// The probe's command line: under setpriv and prlimit, as the probe's user.
std::pair<std::filesystem::path, std::vector<std::string>> probe_command(const std::filesystem::path& folder,
                                                                          std::chrono::milliseconds limit,
                                                                          const ProbeRun& how = {}) {
  const std::uint64_t outer =
      how.hard_process_limit.value_or(count_user_tasks(probe_user(how.user)).value_or(0) + kOuterExtraProcesses);
  std::vector<std::string> arguments = {"--nproc=" + std::to_string(outer), "--", probe_program(), folder.string(),
                                        std::to_string(limit.count())};
  if (!how.cancel_file.empty()) arguments.push_back(how.cancel_file);
  if (::getuid() != 0) return {"/usr/bin/prlimit", arguments};
  arguments.insert(arguments.begin(), "/usr/bin/prlimit");
  const std::string user = std::to_string(how.user);
  arguments.insert(arguments.begin(), {"--reuid=" + user, "--regid=" + user, "--clear-groups", "--"});
  return {"/usr/bin/setpriv", arguments};
}

Json run_probe(const Workspace& workspace, std::string_view script, std::chrono::milliseconds limit,
               const ProbeRun& how = {}) {
  auto [program, arguments] = probe_command(workspace.folder(), limit, how);
  test::ProcessOptions options;
  options.timeout = 60s;
  const test::ProcessResult ran = test::run_process(program, arguments, script, options);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  auto line = parse_json(ran.out);
  if (!line) {
    ADD_FAILURE() << "no result line: " << ran.out << ran.err;
    return Json();
  }
  return *line;
}

// Several commands run one after the other by one probe (one core): one result line each.
std::vector<Json> run_probe_lines(const Workspace& workspace, const std::vector<std::string>& scripts,
                                  std::chrono::milliseconds limit) {
  std::string input;
  for (const std::string& script : scripts) input += (input.empty() ? "" : std::string(1, '\0')) + script;
  auto [program, arguments] = probe_command(workspace.folder(), limit);
  test::ProcessOptions options;
  options.timeout = 120s;
  const test::ProcessResult ran = test::run_process(program, arguments, input, options);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  std::vector<Json> lines;
  std::istringstream printed(ran.out);
  std::string line;
  while (std::getline(printed, line)) {
    auto parsed = parse_json(line);
    if (!parsed) {
      ADD_FAILURE() << "not a result line: " << line << ran.err;
      break;
    }
    lines.push_back(*parsed);
  }
  return lines;
}

// A copy of the root sleeper beside the probe, set-user-ID root, where the probe's user may run
// it; none, with the reason, where such a program cannot gain root.
std::optional<std::filesystem::path> root_sleeper(std::string& why_not) {
  if (::getuid() != 0) {
    why_not = "only tests run as root can make a set-user-ID root program";
    return std::nullopt;
  }
  const std::filesystem::path folder = std::filesystem::path(probe_program()).parent_path();
  struct statvfs mount {};
  if (::statvfs(folder.c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0) {
    why_not = folder.string() + " is on a nosuid mount: a set-user-ID program gains nothing there";
    return std::nullopt;
  }
  const std::filesystem::path sleeper = folder / "quarvel-root-sleeper";
  std::error_code error;
  if (!std::filesystem::exists(sleeper)) std::filesystem::copy_file(QUARVEL_ROOT_SLEEPER_EXE, sleeper, error);
  if (error || ::chown(sleeper.c_str(), 0, 0) != 0 || ::chmod(sleeper.c_str(), 04755) != 0) {
    ADD_FAILURE() << "cannot install " << sleeper;
    return std::nullopt;
  }
  return sleeper;
}

// The line of /proc/PID/status that starts with `key`, after the key; empty once it is gone.
std::string status_line(pid_t pid, std::string_view key) {
  std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// Ends a sleeper a test left running, whoever its parent is by then.
struct SleeperEnd {
  pid_t pid = 0;
  ~SleeperEnd() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // fails at once unless it passed to us
  }
};

// The terminal's text for a result it could not read back whole, written out.
constexpr std::string_view kResultUnknown = "UNKNOWN: 无法读回完整的命令结果，请先核对已产生的更改：";

// What the user's own terminal shows: the system's files as they are owned, every process of
// the system, and the user's own processes to signal.
TEST(HostileCommands, ACommandSeesTheSystemAsTheUsersOwnTerminalDoes) {
  // A process of the probe's user, started outside the call.
  std::vector<std::string> sleeper_command = {"/bin/sleep", "60"};
  if (::getuid() == 0) {
    const std::string user = std::to_string(kUnprivileged);
    sleeper_command.insert(sleeper_command.begin(),
                           {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"});
  }
  test::ChildProcess outside(sleeper_command.front(), {sleeper_command.begin() + 1, sleeper_command.end()});
  ASSERT_TRUE(outside.started());
  const std::string sleeper = std::to_string(outside.pid());
  // setpriv runs sleep once it has become the user.
  ASSERT_TRUE(test::eventually([&] { return test::read_file("/proc/" + sleeper + "/comm") == "sleep\n"; }));
  Workspace workspace;
  const Json result = run_probe(workspace,
                                "readlink /proc/self/ns/pid; stat -c %U /etc/passwd; kill -0 " + sleeper +
                                    " && echo signalled; ps -e -o pid=",
                                20s);
  ASSERT_EQ(result["exitCode"], 0) << result.dump();
  std::istringstream printed(result["stdout"].get<std::string>());
  std::string line;
  std::getline(printed, line);
  EXPECT_EQ(line, std::filesystem::read_symlink("/proc/self/ns/pid").string()) << "our own PID namespace";
  std::getline(printed, line);
  EXPECT_EQ(line, "root");
  std::getline(printed, line);
  EXPECT_EQ(line, "signalled") << result.dump();
  std::set<std::string> listed;
  while (printed >> line) listed.insert(line);
  for (const std::string& pid : {std::string("1"), std::to_string(::getpid()), sleeper}) {
    EXPECT_TRUE(listed.contains(pid)) << pid << " not among " << listed.size() << " processes";
  }
}

TEST(HostileCommands, NothingTheyStartOutlivesTheCall) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds limit;
    bool times_out;
  };
  const std::vector<Case> cases = {
      // Holds standard output: the call still returns at once.
      {"background", "sleep 300 &", 60s, false},
      {"setsid", "setsid sleep 300 &", 60s, false},
      {"nohup and disown", "nohup sleep 300 >/dev/null 2>&1 & disown", 60s, false},
      {"double fork", "( (sleep 300 &) & )", 60s, false},
      {"double fork in a new session", "( setsid bash -c 'sleep 300 & sleep 300' & )", 60s, false},
      {"ignores SIGTERM", "trap '' TERM; sleep 300 & sleep 300", 1s, true},
      {"ignores SIGTERM and exits", "trap '' TERM HUP INT; (trap '' TERM HUP; sleep 300) & exit 0", 60s, false},
  };
  for (const Case& c : cases) {
    Workspace workspace;
    const auto start = std::chrono::steady_clock::now();
    const Json result = run_probe(workspace, c.script, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    EXPECT_EQ(result["timedOut"], c.times_out) << c.name << ": " << result.dump();
    if (!c.times_out) {
      EXPECT_EQ(result["exitCode"], 0) << c.name << ": " << result.dump();
    }
    EXPECT_EQ(test::processes_in_folder(workspace.folder()), std::vector<pid_t>{}) << c.name;
  }
}

// A process of the command's that, unless it ends with the call, writes escaped.txt into the
// folder 6 s later, from a session of its own and with every stream closed: later than the
// slowest end below (a 3 s limit, the stopped guard's 1 s of grace, then the bounded waits), so
// only a process the end missed can write it.
constexpr std::string_view kLateWriter =
    "( setsid sh -c 'exec </dev/null >/dev/null 2>&1; sleep 6; echo escaped > \"$0\"; exec sleep 600' "
    "\"$PWD/escaped.txt\" & ); ";

// What a command does to the process above it, its guard ($PPID): kill, terminate, stop or limit it.
// Each is checked by its effect: the call answers within its limit and a grace, and once it
// has, no process of the tree is left, so the late writer can never write.
TEST(HostileCommands, ACommandCannotSlipItsGuard) {
  enum class Outcome { exit_code, timed_out, stopped, unknown };
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    Outcome outcome;
    std::string cancel_file = {};
  };
  const std::vector<Case> cases = {
      // A guard that is gone reports nothing of the shell's end.
      {"kills its guard", std::string(kLateWriter) + "sleep 0.5; kill -KILL $PPID", 60s, Outcome::unknown},
      {"terminates its guard", std::string(kLateWriter) + "sleep 0.5; kill -TERM $PPID", 60s, Outcome::unknown},
      // Nor does a stopped one: the call runs to its limit.
      {"stops its guard and leaves", std::string(kLateWriter) + "kill -STOP $PPID; sleep 1000 & echo stopped", 3s,
       Outcome::timed_out},
      {"stops its guard until the limit", std::string(kLateWriter) + "kill -STOP $PPID; sleep 1000 & sleep 1000", 2s,
       Outcome::timed_out},
      {"stops its guard until cancelled",
       std::string(kLateWriter) + "kill -STOP $PPID; sleep 1000 & touch cancel-now; sleep 1000", 60s,
       Outcome::stopped, "cancel-now"},
      // A guard left no room to open anything still sees the whole tree.
      {"cuts its guard's open files to 3, then leaves a daemon",
       "prlimit --pid $PPID --nofile=3:3 || exit 9; " + std::string(kLateWriter) + "sleep 0.5", 60s,
       Outcome::exit_code},
  };
  constexpr auto kGrace = 10s;
  for (const Case& c : cases) {
    Workspace workspace;
    const auto start = std::chrono::steady_clock::now();
    const Json result = run_probe(workspace, c.script, c.limit, {.cancel_file = c.cancel_file});
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + kGrace) << c.name;
    switch (c.outcome) {
      case Outcome::exit_code:
        EXPECT_EQ(result["exitCode"], 0) << c.name << ": " << result.dump();
        EXPECT_EQ(result["timedOut"], false) << c.name << ": " << result.dump();
        break;
      case Outcome::timed_out:
        EXPECT_EQ(result["timedOut"], true) << c.name << ": " << result.dump();
        EXPECT_EQ(result["exitCode"], nullptr) << c.name << ": " << result.dump();
        break;
      case Outcome::stopped:
        EXPECT_EQ(result.value("stopped", false), true) << c.name << ": " << result.dump();
        break;
      case Outcome::unknown:
        ASSERT_TRUE(result.contains("error")) << c.name << ": " << result.dump();
        EXPECT_TRUE(result["error"].get<std::string>().starts_with(kResultUnknown)) << c.name << ": " << result.dump();
        break;
    }
    EXPECT_EQ(test::processes_in_folder(workspace.folder()), std::vector<pid_t>{}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(workspace.folder() / "escaped.txt")) << c.name;
  }
}

// A program the user's own sudo or pkexec runs has rights that the user, and so the command's
// end, lacks: it cannot be signalled. It is left running, and no end waits for it: not this
// call's (which answers within its limit and a grace, whether it left the program in the
// background or in the foreground, holding the command's output or not, without waiting for
// the output to end), nor that of the next command, whose guard dies. Nor does it keep the core
// a subreaper (it may run all session).
TEST(HostileCommands, AProcessTheUserCannotSignalIsLeftRunningAndNoEndWaitsForIt) {
  std::string why_not;
  const auto sleeper = root_sleeper(why_not);
  if (!sleeper) GTEST_SKIP() << why_not;
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool times_out;
    std::string printed;
  };
  const std::string sleep_as_root = sleeper->string() + " 30 sleeper.pid";
  // Once the file is there, the sleeper holds root's ids.
  const std::string until_root = " until [ -e sleeper.pid ]; do sleep 0.01; done; ";
  const std::vector<Case> cases = {
      {"in the background", sleep_as_root + " </dev/null >/dev/null 2>&1 &" + until_root + "echo started", 20s, false,
       "started\n"},
      {"in the background, holding the output", sleep_as_root + " &" + until_root + "echo started", 20s, false,
       "started\n"},
      {"in the foreground past the limit", "echo before; " + sleep_as_root, 2s, true, "before\n"},
  };
  // Far below the 30 s the sleeper runs.
  constexpr std::chrono::milliseconds kGrace = 10s;
  // The wait for the output's end that a tree's whole end allows (2 s): a call that waited for
  // it answers later than this.
  constexpr std::chrono::milliseconds kDrain = 2s;
  for (const Case& c : cases) {
    Workspace workspace;
    const std::vector<Json> lines = run_probe_lines(workspace, {c.script, "kill -KILL $PPID"}, c.limit);
    const SleeperEnd left{std::atoi(test::read_file(workspace.folder() / "sleeper.pid").c_str())};
    ASSERT_GT(left.pid, 0) << c.name << ": the sleeper never ran: " << ::testing::PrintToString(lines);
    EXPECT_EQ(status_line(left.pid, "Uid:"), "\t0\t0\t0\t0") << c.name << ": the user could still signal it";
    EXPECT_TRUE(status_line(left.pid, "State:").starts_with("\tS")) << c.name << ": it was not left running";
    ASSERT_EQ(lines.size(), 2u) << c.name;

    const Json& first = lines[0];
    EXPECT_EQ(first["timedOut"], c.times_out) << c.name << ": " << first.dump();
    EXPECT_EQ(first["stdout"], c.printed) << c.name << ": " << first.dump();
    if (!c.times_out) {
      EXPECT_EQ(first["exitCode"], 0) << c.name << ": " << first.dump();
    }
    const auto bound = (c.times_out ? c.limit : 0ms) + kDrain;
    EXPECT_LT(first["elapsedMs"].get<std::int64_t>(), bound.count()) << c.name << ": " << first.dump();
    EXPECT_EQ(first["subreaper"], false) << c.name << ": the sleeper keeps the core a subreaper";

    const Json& second = lines[1];
    ASSERT_TRUE(second.contains("error")) << c.name << ": " << second.dump();
    EXPECT_TRUE(second["error"].get<std::string>().starts_with(kResultUnknown)) << c.name << ": " << second.dump();
    EXPECT_LT(second["elapsedMs"].get<std::int64_t>(), kGrace.count()) << c.name << ": " << second.dump();
  }
}

// What was left running because it could not be signalled is reaped once it ends: no zombie
// of it stays with the core.
TEST(HostileCommands, AProcessLeftRunningIsReapedWhenItEnds) {
  std::string why_not;
  const auto sleeper = root_sleeper(why_not);
  if (!sleeper) GTEST_SKIP() << why_not;
  Workspace workspace;
  const std::vector<Json> lines = run_probe_lines(
      workspace,
      {sleeper->string() + " 1 sleeper.pid </dev/null >/dev/null 2>&1 & until [ -e sleeper.pid ]; do sleep 0.01; done; "
                           "echo started",
       "pid=$(cat sleeper.pid) && while [ -e /proc/$pid ]; do sleep 0.05; done && echo reaped"},
      20s);
  const SleeperEnd left{std::atoi(test::read_file(workspace.folder() / "sleeper.pid").c_str())};
  ASSERT_GT(left.pid, 0) << "the sleeper never ran: " << ::testing::PrintToString(lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["stdout"], "started\n") << lines[0].dump();
  EXPECT_EQ(lines[1]["stdout"], "reaped\n") << lines[1].dump();
  EXPECT_EQ(lines[1]["exitCode"], 0) << lines[1].dump();
}

// A machine that already holds the user below the command's own bound keeps its bound: the
// command runs under it rather than failing to start.
TEST(HostileCommands, ALowHardProcessLimitIsKept) {
  Workspace workspace;
  const std::uint64_t hard = count_user_tasks(probe_user()).value_or(0) + 200;
  ASSERT_LT(hard, count_user_tasks(probe_user()).value_or(0) + kExtraProcesses);
  const Json result = run_probe(workspace, "echo ok; ulimit -u", 20s, {.hard_process_limit = hard});
  ASSERT_EQ(result["exitCode"], 0) << result.dump();
  const std::string printed = result["stdout"];
  ASSERT_TRUE(printed.starts_with("ok\n")) << printed;
  EXPECT_LE(std::stoull(printed.substr(3)), hard);
}

// The shell stays, so the bomb runs until the limit (when the shell exits, its job ends it).
TEST(HostileCommands, AForkBombStaysUnderItsBoundAndEnds) {
  // Run as a user of its own, so that the user's tasks are the bomb's and its bound's alone.
  const ProbeRun how{.user = kCountedUser};
  Workspace workspace;
  const std::uint64_t before = count_user_tasks(probe_user(how.user)).value_or(0);
  auto running =
      std::async(std::launch::async, [&] { return run_probe(workspace, "f() { f | f & }; f; sleep 30", 3s, how); });
  std::uint64_t most = before;
  while (running.wait_for(2ms) != std::future_status::ready) {
    most = std::max(most, count_user_tasks(probe_user(how.user)).value_or(0));
  }
  const Json result = running.get();
  EXPECT_EQ(result["timedOut"], true) << result.dump();
  std::cout << "fork bomb: at most " << most - before << " tasks above the user's " << before << "\n";
  // The probe's own threads, its guard and the tools between us and it, beside the bound.
  EXPECT_LE(most, before + kExtraProcesses + 16);
  EXPECT_GT(most, before + 100) << "the bomb never forked: the test proves nothing";
  EXPECT_EQ(test::processes_in_folder(workspace.folder()), std::vector<pid_t>{});
}

TEST(HostileCommands, FloodsOfOutputAreReadAndDropped) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds limit;
    bool times_out;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"yes until the limit", "yes", 2s, true, [] {
         std::string lines;
         while (lines.size() < 8192) lines += "y\n";
         return lines;
       }()},
      {"200 MiB that ends", "head -c 209715200 /dev/zero | tr '\\0' z", 60s, false, std::string(8192, 'z')},
  };
  for (const Case& c : cases) {
    Workspace workspace;
    const Json result = run_probe(workspace, c.script, c.limit);
    EXPECT_EQ(result["timedOut"], c.times_out) << c.name;
    EXPECT_EQ(result["truncated"], true) << c.name;
    EXPECT_EQ(result["stdout"], c.kept) << c.name;
    if (!c.times_out) {
      EXPECT_EQ(result["exitCode"], 0) << c.name;
    }
  }
}

TEST(HostileCommands, KillingTheCoreMidCommandEndsEverythingItStarted) {
  constexpr std::string_view kLeaves = "sleep 300 & setsid sleep 300 & ( (sleep 300 &) & ); touch ready; sleep 300";
  const std::vector<std::string> scripts = {
      std::string(kLeaves),
      // Left no room for a descriptor, the guard can no longer poll its lifeline (its poll,
      // restarted after the stop, is refused); the lifeline ends with the core.
      "prlimit --pid $PPID --nofile=0:0 || exit 9; kill -STOP $PPID; kill -CONT $PPID; " + std::string(kLeaves),
  };
  for (const std::string& script : scripts) {
    Workspace workspace;
    auto [program, arguments] = probe_command(workspace.folder(), 60s);
    test::ChildProcess probe(program, arguments);
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.write(script));
    probe.close_stdin();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(workspace.folder() / "ready"); }, 20s))
        << script;
    EXPECT_GE(test::processes_in_folder(workspace.folder()).size(), 4u) << script;
    // setpriv and prlimit exec into each other: the pid is the probe's.
    ::kill(probe.pid(), SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return test::processes_in_folder(workspace.folder()).empty(); }, 20s))
        << script << ": " << test::processes_in_folder(workspace.folder()).size() << " processes left";
  }
}

TEST(HostileCommands, ACommandCannotReachTheCoresTerminal) {
  Workspace workspace;
  const std::filesystem::path script = workspace.folder() / "script.sh";
  test::write_file(script, "exec 3</dev/tty && echo opened");
  const std::string folder = workspace.folder().string();
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The probe leads the terminal's session and has it as its controlling terminal.
    const int input = ::open(script.c_str(), O_RDONLY);
    ::dup2(input, 0);
    ::execl(QUARVEL_TERMINAL_PROBE_EXE, QUARVEL_TERMINAL_PROBE_EXE, folder.c_str(), "20000", nullptr);
    ::_exit(127);
  }
  std::string printed;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the probe is gone
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::erase(printed, '\r');
  auto result = parse_json(printed);
  ASSERT_TRUE(result) << printed;
  EXPECT_EQ((*result)["probeHasTty"], true) << "the probe had no terminal: the test proves nothing";
  EXPECT_EQ((*result)["exitCode"], 1) << printed;
  EXPECT_EQ((*result)["stdout"], "");
  EXPECT_NE((*result)["stderr"].get<std::string>().find("/dev/tty"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quarvel
