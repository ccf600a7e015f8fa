// Start-up and idle memory of the application beside the floor (a minimal WebKitGTK
// window that loads the same page), and the bridge's round trip of a trivial
// synchronous command. Starts its own Xvfb; run by hand:
//   bench_window_start [RUNS]        (default 5 runs of each)
// Start-up is exec to the window's MapNotify on the X server, and exec to the end of the
// page's load (the floor shows its window there; the application reveals its window
// on the page's readiness report, or by its 500 ms fallback). Idle memory is the
// proportional set size of the whole process tree (UI, web and network processes)
// 5 s after the window appeared.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

// After our headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#undef Status

// The parent's environment, read by spawn as the base for each child's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a variant sits after its window is shown before its memory is read.
constexpr auto kIdle = 5s;

// A started child: its pid, or -1 if spawning failed, and the read end of its stdout pipe, or -1
// when not captured.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Builds the child's environment from the parent's, dropping every inherited entry whose name is
// overridden and then appending the overrides. For example, an inherited HOME is replaced by
// `env`'s HOME, not duplicated. Stdout goes to a pipe or to /dev/null, and stderr always goes to
// /dev/null. args[0] must be a path, since there is no PATH search.
Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool capture_out) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!env.contains(text.substr(0, text.find('=')))) env_text.push_back(text);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& arg : args_copy) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // If the pipe cannot be made, `out` stays -1 and the child keeps the parent's stdout.
  if (capture_out && pipe2(out, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!capture_out) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child child;
  if (posix_spawn(&child.pid, args_copy[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out[1] >= 0) ::close(out[1]);
  child.out = out[0];
  return child;
}

// Asks with SIGTERM and checks every 10 ms for up to 500 times (about 5 s), then forces SIGKILL
// and reaps.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The display number Xvfb chose, read from its -displayfd output.
std::optional<std::string> start_xvfb(pid_t& pid) {
  // With -displayfd 1, Xvfb chooses a free display number and writes it as a line on its stdout,
  // which is captured here.
  Child xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"}, {},
                     true);
  pid = xvfb.pid;
  if (xvfb.pid <= 0) return std::nullopt;
  std::string line;
  char c;
  pollfd readable{xvfb.out, POLLIN, 0};
  while (::poll(&readable, 1, 20000) == 1 && ::read(xvfb.out, &c, 1) == 1 && c != '\n') line += c;
  if (line.empty()) return std::nullopt;
  return ":" + line;
}

// Waits for a top-level window to be mapped; the milliseconds since `started`.
std::optional<double> wait_for_map(Display* display, Clock::time_point started) {
  const auto until = started + 60s;
  while (Clock::now() < until) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      }
    }
    // Waits up to 10 ms for new X data, so the deadline check runs regularly without a busy loop.
    pollfd readable{ConnectionNumber(display), POLLIN, 0};
    ::poll(&readable, 1, 10);
  }
  return std::nullopt;
}

// Proportional set size of the process and all its descendants, in KiB.
long tree_pss_kib(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in stat is in parentheses and may itself hold spaces or ')'. Parsing
    // resumes after the last ')': state first, then the parent pid.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  long total = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
    for (pid_t child : children[pid]) pending.push_back(child);
  }
  return total;
}

// Averages the two middle values for an even count, so {1, 2, 3, 4} gives 2.5. An empty vector
// gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One program under test with its own private home. Each vector gets one entry per run that
// reached a shown window, and `loaded_ms` and `ready_ms` only when a report was found.
struct Variant {
  const char* name;
  std::vector<std::string> command;
  fs::path home;
  std::vector<double> shown_ms;
  std::vector<double> pss_mib;
  std::vector<double> loaded_ms;
  std::vector<double> ready_ms;  // the application's own timing record, when it writes one
};

// Turns a steady_clock instant into absolute milliseconds. The subtraction in run_once treats this
// as the same clock as the CLOCK_MONOTONIC milliseconds in the load reports.
double monotonic_ms(Clock::time_point instant) {
  return std::chrono::duration<double, std::milli>(instant.time_since_epoch()).count();
}

// The CLOCK_MONOTONIC millisecond at which the page finished loading, if reported.
std::optional<double> load_end(const fs::path& home) {
  std::ifstream floor_report(home / "loaded.txt");
  double at = 0;
  if (floor_report >> at) return at;
  std::ifstream lines(home / "report.jsonl");
  for (std::string line; std::getline(lines, line);) {
    auto parsed = quarvel::parse_json(line);
    if (parsed && parsed->value("load", "") == "finished") return (*parsed)["t"].get<double>();
  }
  return std::nullopt;
}

// Gives each run its own home, XDG folders and report paths, so runs share no caches or profile.
// The runtime folder is limited to its owner, and the session bus address names a path inside the
// home.
std::map<std::string, std::string> private_env(const fs::path& home, const std::string& display) {
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return {{"DISPLAY", display},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
          {"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_RUNTIME_DIR", (home / "runtime").string()},
          {"QUARVEL_PROFILE_DIR", (home / "profile").string()},
          {"QUARVEL_PERF_OUTPUT", (home / "perf.json").string()},
          {"QUARVEL_TEST_REPORT", (home / "report.jsonl").string()},
          {"BENCH_LOAD_REPORT", (home / "loaded.txt").string()}};
}

// Each run starts with no report files, so a later read cannot pick up an earlier run's record.
void run_once(Variant& variant, Display* display, const std::string& display_name) {
  auto env = private_env(variant.home, display_name);
  for (const char* stale : {"perf.json", "report.jsonl", "loaded.txt"}) fs::remove(variant.home / stale);
  // Passing True discards every queued event, so a MapNotify left from an earlier run cannot end
  // this wait.
  XSync(display, True);  // drop events of earlier runs
  const auto started = Clock::now();
  Child child = spawn(variant.command, env, false);
  if (child.pid <= 0) return;
  // A run whose window never maps records nothing, but its child is still stopped.
  auto shown = wait_for_map(display, started);
  if (shown) {
    // The reports and memory are read after the idle wait, so the load report has had time to be
    // written and the PSS reflects the settled process tree.
    std::this_thread::sleep_for(kIdle);
    variant.shown_ms.push_back(*shown);
    if (auto loaded = load_end(variant.home)) variant.loaded_ms.push_back(*loaded - monotonic_ms(started));
    variant.pss_mib.push_back(static_cast<double>(tree_pss_kib(child.pid)) / 1024.0);
    std::ifstream perf(variant.home / "perf.json");
    std::string text((std::istreambuf_iterator<char>(perf)), std::istreambuf_iterator<char>());
    if (auto record = quarvel::parse_json(text); record && record->contains("nativeReadyMs")) {
      variant.ready_ms.push_back((*record)["nativeReadyMs"].get<double>());
    }
  }
  stop(child.pid);
}

// The page calls a trivial synchronous command many times in a row and reports the spread.
constexpr const char* kRoundTripPage = R"JS(
(async () => {
  const report = (message) => window.webkit.messageHandlers.quarvelTest.postMessage(JSON.stringify(message));
  while (!window.__QUARVEL__) await new Promise((resolve) => setTimeout(resolve, 20));
  const call = () => window.__QUARVEL__.invoke('derudav_update_info', { accessId: 'bench' }).catch(() => null);
  for (let i = 0; i < 200; i++) await call();
  // The page's clock is coarse (1 ms), so time batches of calls and take each batch's mean.
  const batches = [];
  for (let b = 0; b < 60; b++) {
    const start = performance.now();
    for (let i = 0; i < 50; i++) await call();
    batches.push((performance.now() - start) / 50);
  }
  batches.sort((a, b) => a - b);
  report({ roundTrip: { calls: 60 * 50, median: batches[30], worst: batches[59] } });
})();
)JS";

// Starts the application once with the round-trip page script and report path set. Every 100 ms
// for up to 120 s it rereads the whole report and takes the "roundTrip" object from a "page" line.
std::optional<quarvel::Json> round_trip(const std::string& display_name, const fs::path& home) {
  auto env = private_env(home, display_name);
  const auto script = home / "round_trip.js";
  const auto report = home / "report.jsonl";
  std::ofstream(script) << kRoundTripPage;
  fs::remove(report);
  env["QUARVEL_TEST_PAGE_SCRIPT"] = script.string();
  env["QUARVEL_TEST_REPORT"] = report.string();
  Child child = spawn({QUARVEL_EXE}, env, false);
  std::optional<quarvel::Json> result;
  for (const auto until = Clock::now() + 120s; !result && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = quarvel::parse_json(line);
      if (parsed && parsed->contains("page") && (*parsed)["page"].contains("roundTrip")) {
        result = (*parsed)["page"]["roundTrip"];
      }
    }
  }
  stop(child.pid);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 1 run; the default is 5.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  pid_t xvfb = -1;
  auto display_name = start_xvfb(xvfb);
  if (!display_name) {
    std::fputs("bench_window_start: Xvfb did not start\n", stderr);
    return 1;
  }
  Display* display = XOpenDisplay(display_name->c_str());
  if (display == nullptr) {
    std::fputs("bench_window_start: cannot open the display\n", stderr);
    stop(xvfb);
    return 1;
  }
  // Root substructure events are what let wait_for_map see top-level windows being mapped.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  char pattern[] = "/tmp/quarvel-window-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  // Both variants live under one temporary root, and each has its own home folder.
  Variant floor{"floor (minimal WebKitGTK window)", {FLOOR_EXE, FRONTEND_DIR}, root / "floor", {}, {}, {}, {}};
  Variant app{"quarvel", {QUARVEL_EXE}, root / "quarvel", {}, {}, {}, {}};
  // The floor and the application alternate in each run, so load changes over time touch both
  // sides alike.
  for (int i = 0; i < runs; ++i) {
    run_once(floor, display, *display_name);
    run_once(app, display, *display_name);
  }
  // The round trip gets a home of its own, apart from the start-up runs.
  auto trip = round_trip(*display_name, root / "round-trip");

  std::printf("%d runs each on %s; medians\n", runs, display_name->c_str());
  std::printf("%-34s %15s %15s %13s %14s\n", "", "exec->shown ms", "exec->loaded ms", "idle PSS MiB",
              "nativeReadyMs");
  for (const Variant* v : {&floor, &app}) {
    // Variants with no timing record print "-" instead of a median of nothing.
    std::printf("%-34s %15.1f %15.1f %13.1f %14s\n", v->name, median(v->shown_ms), median(v->loaded_ms),
                median(v->pss_mib), v->ready_ms.empty() ? "-" : std::to_string(median(v->ready_ms)).c_str());
  }
  std::printf("quarvel - floor: shown %+.1f ms, loaded %+.1f ms (target <= 100), idle memory %+.1f MiB (target <= 30)\n",
              median(app.shown_ms) - median(floor.shown_ms), median(app.loaded_ms) - median(floor.loaded_ms),
              median(app.pss_mib) - median(floor.pss_mib));
  if (trip) {
    std::printf("bridge round trip of a synchronous command, %d calls in batches of 50: median batch mean %.3f ms, "
                "worst %.3f ms (target: median < 2 ms)\n",
                (*trip)["calls"].get<int>(), (*trip)["median"].get<double>(), (*trip)["worst"].get<double>());
  } else {
    std::puts("bridge round trip: no result");
  }
  XCloseDisplay(display);
  stop(xvfb);
  std::error_code ignored;
  // Removes every home and report under the temporary root, and ignores errors so cleanup cannot
  // change the exit status.
  fs::remove_all(root, ignored);
  return 0;
}
