// Hostile terminal commands: none may outlive its call, hold it open, flood the core or the
// desktop, or reach a terminal. Each runs in the probe program (the core's own run), as an
// unprivileged user under an outer process limit when the tests run as root (who is exempt
// from the command's own bound), so a broken bound cannot starve the machine.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_agent/terminal/bash_run.hpp"
#include "local_agent/terminal/folder_processes.hpp"
#include "support/eventually.hpp"
#include "support/process_runner.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUnprivileged = 65534;  // nobody
// The outer bound, far above the command's own: only a broken bound reaches it.
constexpr std::uint64_t kOuterExtraProcesses = 3'000;

uid_t probe_user() { return ::getuid() == 0 ? kUnprivileged : ::getuid(); }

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

// The probe and the job guard beside it, where the probe's user may run them: the build
// folder may sit below a folder only root can enter.
std::string probe_program() {
  if (::getuid() != 0) return QUARVEL_TERMINAL_PROBE_EXE;
  static const std::string copied = [] {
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
  return copied;
}

// The probe's command line: under setpriv and prlimit, as the probe's user.
std::pair<std::filesystem::path, std::vector<std::string>> probe_command(const std::filesystem::path& folder,
                                                                          std::chrono::milliseconds limit) {
  const std::uint64_t outer = count_user_tasks(probe_user()).value_or(0) + kOuterExtraProcesses;
  std::vector<std::string> arguments = {"--nproc=" + std::to_string(outer), "--", probe_program(),
                                        folder.string(), std::to_string(limit.count())};
  if (::getuid() != 0) return {"/usr/bin/prlimit", arguments};
  arguments.insert(arguments.begin(), "/usr/bin/prlimit");
  arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return {"/usr/bin/setpriv", arguments};
}

Json run_probe(const Workspace& workspace, std::string_view script, std::chrono::milliseconds limit) {
  auto [program, arguments] = probe_command(workspace.folder(), limit);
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

Json without_probe_fields(Json result) {
  result.erase("probeHasTty");
  return result;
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
    if (!c.times_out) EXPECT_EQ(result["exitCode"], 0) << c.name << ": " << result.dump();
    EXPECT_EQ(test::processes_in_folder(workspace.folder()), std::vector<pid_t>{}) << c.name;
  }
}

// The shell stays, so the bomb runs until the limit (when the shell exits, its job ends it).
TEST(HostileCommands, AForkBombStaysUnderItsBoundAndEnds) {
  Workspace workspace;
  const std::uint64_t before = count_user_tasks(probe_user()).value_or(0);
  auto running = std::async(std::launch::async, [&] { return run_probe(workspace, "f() { f | f & }; f; sleep 30", 3s); });
  std::uint64_t most = before;
  while (running.wait_for(2ms) != std::future_status::ready) {
    most = std::max(most, count_user_tasks(probe_user()).value_or(0));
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
    if (!c.times_out) EXPECT_EQ(result["exitCode"], 0) << c.name;
  }
}

TEST(HostileCommands, KillingTheCoreMidCommandEndsEverythingItStarted) {
  Workspace workspace;
  auto [program, arguments] = probe_command(workspace.folder(), 60s);
  test::ChildProcess probe(program, arguments);
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.write("sleep 300 & setsid sleep 300 & ( (sleep 300 &) & ); touch ready; sleep 300"));
  probe.close_stdin();
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(workspace.folder() / "ready"); }, 20s));
  EXPECT_GE(test::processes_in_folder(workspace.folder()).size(), 4u);
  // setpriv and prlimit exec into each other: the pid is the probe's.
  ::kill(probe.pid(), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::processes_in_folder(workspace.folder()).empty(); }, 20s))
      << test::processes_in_folder(workspace.folder()).size() << " processes left";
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
