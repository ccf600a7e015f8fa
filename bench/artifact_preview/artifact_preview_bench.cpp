// A 10 MiB preview of a produced file (local_agent_preview_file), timed from the call to the
// bytes where the caller can use them, medians of RUNS in one run:
//   1. the real application under its own Xvfb: the page's invoke() to its ArrayBuffer
//      (target: under 0.5 s);
//   2. the same call through the headless command host: the line written to the answer
//      line read and its Base64 decoded;
//   3. the floor: reading the same file from disk in this process.
//   bench_artifact_preview [RUNS]   (default 10)
// The application keeps sessions in the Secret Service: the bench runs itself again inside a
// session bus of its own with a throw-away gnome-keyring, as the page tests do.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/account_key.hpp"
#include "common/process/child_process.hpp"
#include "common/clock.hpp"
#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "local_agent_store/turns.hpp"
#include "services/account_service.hpp"
#include "services/demo_accounts.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"
#include "store/chat_folders.hpp"
#include "store/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarvel::Json;

// 10 MiB, that is 10 × 1024 × 1024 bytes. All three paths compare what they got against this exact
// size, and the printed heading names it.
constexpr std::size_t kPreviewBytes = 10'485'760;
// Only the application's median is held against this target. The host and floor figures are
// printed without a limit.
constexpr double kTargetMs = 500;

// Exits straight away with status 1. Temporary folders and started children are left as they are.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_artifact_preview: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Spread {
  double median = 0, min = 0, max = 0;
};
// Takes a copy so the caller's order is kept, and an empty list gives all zeros. For an even count
// the median is the upper middle value: with 10 sorted times, index 5, the sixth, is taken.
Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// Reads the whole file into memory. A file that cannot be opened gives an empty string rather than
// an error, so callers check the size.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs this program again in a session bus with an unlocked throw-away keyring, whose home
// folder goes when the run ends.
[[noreturn]] void rerun_in_keyring(const char* self, const std::string& runs) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
  // string literal.
  char home_template[] = "/tmp/bench-preview-home-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) die("no home folder");
  const fs::path home = home_template;
  fs::create_directories(home / "share");
  fs::create_directories(home / "run");
  // The runtime folder is left with owner-only permissions.
  fs::permissions(home / "run", fs::perms::owner_all);
  // The keyring daemon takes its unlock password on standard input. In sh -c, $0 and $1 are the
  // two arguments after the script (this program and RUNS). The exit status is saved before the
  // home folder is removed, so a failed bench still fails.
  const std::string script =
      "echo throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; "
      "\"$0\" \"$1\"; status=$?; rm -rf \"$HOME\"; exit $status";
  // timeout bounds the whole rerun at 900 s. DISPLAY is emptied so the application can only reach
  // the Xvfb display set later. BENCH_IN_KEYRING=1 keeps main from rerunning once more.
  std::vector<std::string> args = {"timeout", "900", "env", "HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "share").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "BENCH_IN_KEYRING=1", "DISPLAY=",
                                    "dbus-run-session", "--", "sh", "-c", script, self, runs};
  // The pointers point into the strings of args, which stay alive until execvp replaces the
  // process.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execvp("timeout", argv.data());
  // Reached only when execvp returns, which means it failed.
  die("cannot run timeout: is coreutils installed?");
}

// The outputs folder of a chat in an account folder gets the file, and the account's
// database a finished turn that presented it, as the agent's run would leave them.
void write_produced_file(const fs::path& account_dir, const std::string& chat, const std::string& bytes) {
  // Both the outer result and the inner value are checked before the folder is used.
  auto folder = quarvel::chat_dir_path(account_dir, "w1", chat, /*create=*/true);
  if (!folder || !*folder) die("no chat folder below " + account_dir.string());
  fs::create_directories(**folder / "outputs");
  // outputs/big.bin matches the event's "location" output and "path" big.bin below, which the
  // preview looks up.
  std::ofstream(**folder / "outputs" / "big.bin", std::ios::binary) << bytes;

  auto db = quarvel::SqliteDb::open(account_dir / "workspace.sqlite");
  // The busy timeout lets this write wait while the application or host holds the same database.
  if (!db || !db->exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;")) die("cannot open the account database");
  quarvel::AccountConnection agent(std::move(*db));
  const auto& clock = quarvel::system_clock_source();
  const std::string turn = quarvel::new_uuid_text();
  auto begun = quarvel::begin_turn(agent, clock, "w1", chat, turn, "导出数据", Json::array());
  if (!begun || !*begun) die("no turn");
  // The present_file event's operationId and turn are what the host path later names in its
  // preview request.
  const Json event{{"at", 1},
                   {"contentOffset", 0},
                   {"name", "present_file"},
                   {"operationId", quarvel::new_uuid_text()},
                   {"result", {{"bytes", bytes.size()}, {"location", "output"}, {"path", "big.bin"}, {"projectId", nullptr}}},
                   {"status", "completed"}};
  if (!quarvel::insert_tool_event(agent, "w1", chat, turn, quarvel::write_json(event))) die("no tool event");
  // The turn is finished as completed with no error, as a real run would leave it.
  if (!quarvel::finish_turn(agent, clock, "w1", chat, turn, "completed", std::nullopt)) die("turn not finished");
}

// The report lines of the application that carry "page", in order, as they come.
class PageReport {
 public:
  explicit PageReport(fs::path file) : file_(std::move(file)) {}
  // The next page report, waiting up to `limit`.
  Json next(std::chrono::seconds limit) {
    // Each poll rereads the file from the start and counts only lines that carry "page". seen_
    // counts the ones already returned, so the nth call returns the nth such line. For example,
    // with page line A, a plain line, then page line C, the first call returns A and the second
    // returns C. A half-written last line fails to parse and is picked up on a later poll.
    const auto until = Clock::now() + limit;
    for (;;) {
      std::ifstream in(file_);
      std::size_t index = 0;
      for (std::string line; std::getline(in, line);) {
        auto value = quarvel::parse_json(line);
        if (!value || !value->is_object() || !value->contains("page")) continue;
        if (index++ == seen_) {
          ++seen_;
          return (*value)["page"];
        }
      }
      // The deadline is checked only after a full pass, so a report already present is still
      // returned after the time is up.
      if (Clock::now() > until) die("the page did not report in time (see " + file_.string() + ")");
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  fs::path file_;
  std::size_t seen_ = 0;
};

// The order matters. Xvfb starts, then the application. The page's first report names its chat,
// and only then is the file written into it. The second report brings the timings.
std::vector<double> page_times(const fs::path& root, const std::string& base_url, const std::string& bytes, int runs) {
  quarvel::ChildSpec xvfb_spec;
  xvfb_spec.program = "/usr/bin/Xvfb";
  // -displayfd 1 has Xvfb write its display number on standard output, which is read as a line
  // just below.
  xvfb_spec.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"};
  auto xvfb = quarvel::spawn(xvfb_spec);
  if (!xvfb) die("no Xvfb: " + xvfb.error());
  auto display = xvfb->read_line(64, Clock::now() + 20s);
  if (!display || display->empty()) die("Xvfb named no display");

  const fs::path profile = root / "app-profile";
  const fs::path report = root / "report.jsonl";
  const fs::path script = root / "preview_page.js";
  // The run count is set as a global ahead of the two page scripts so the page knows how many
  // previews to time. The environment is set before spawning because the application inherits it.
  std::ofstream(script) << "window.__BENCH_RUNS__ = " << runs << ";\n"
                        << read_file(PAGE_HELPERS_JS) << read_file(PREVIEW_PAGE_JS);
  ::setenv("DISPLAY", (":" + *display).c_str(), 1);
  ::setenv("QUARVEL_PROFILE_DIR", profile.c_str(), 1);
  ::setenv("QUARVEL_TEST_REPORT", report.c_str(), 1);
  ::setenv("QUARVEL_TEST_PAGE_SCRIPT", script.c_str(), 1);
  quarvel::ChildSpec app_spec;
  app_spec.program = QUARVEL_EXE;
  app_spec.inherit_environment = true;
  app_spec.stdin_mode = quarvel::ChildStdio::discard;
  app_spec.stdout_mode = quarvel::ChildStdio::discard;
  auto app = quarvel::spawn(app_spec);
  if (!app) die("cannot start the application: " + app.error());

  PageReport pages(report);
  // Allows 120 s for the application to start and the page to create its chat.
  Json chat = pages.next(120s);
  if (!chat.contains("chat")) die("the page said " + chat.dump());
  // The account folder must be the one the application uses: derived from the fake services' URL
  // and the first demo user.
  const fs::path account = profile / "accounts" / quarvel::account_key(base_url, quarvel::fake::demo_users().front().id);
  write_produced_file(account, chat["chat"], bytes);
  Json done = pages.next(300s);
  if (done.contains("error")) die("the page failed: " + done.dump());
  // The size the page reports is checked against the 10 MiB written before its timings are
  // trusted.
  if (done["results"]["bytes"] != kPreviewBytes) die("the page got " + done["results"]["bytes"].dump() + " bytes");
  ::kill(app->pid(), SIGTERM);
  (void)app->wait(Clock::now() + 20s);
  return done["results"]["times"].get<std::vector<double>>();
}

class Host {
 public:
  // The profile variable stays set in this process after the constructor, and the host inherits
  // it.
  explicit Host(const fs::path& profile) {
    ::setenv("QUARVEL_PROFILE_DIR", profile.c_str(), 1);
    quarvel::ChildSpec spec;
    spec.program = QUARVEL_COMMAND_HOST_EXE;
    spec.inherit_environment = true;
    auto child = quarvel::spawn(spec);
    if (!child) die("cannot start the command host: " + child.error());
    child_.emplace(std::move(*child));
  }
  // Requests and answers are matched by id. Any line with another id, or one that is not an
  // object, is read and dropped. A 10 MiB file in Base64 is about 14 MiB, within the 64 MiB line
  // limit, and each read waits at most 60 s.
  Json ask(const Json& line) {
    if (!child_->write_all(quarvel::write_json(line) + "\n", Clock::now() + 10s)) die("the host stopped reading");
    for (;;) {
      auto answer = child_->read_line(64 << 20, Clock::now() + 60s);
      if (!answer) die("the host did not answer");
      auto value = quarvel::parse_json(*answer);
      if (value && value->is_object() && value->contains("id") && (*value)["id"] == line["id"]) return std::move(*value);
    }
  }

 private:
  // Optional because the child exists only once spawn has succeeded.
  std::optional<quarvel::ChildProcess> child_;
};

std::vector<double> host_times(const fs::path& root, const std::string& base_url, const std::string& bytes, int runs) {
  const fs::path profile = root / "host-profile";
  Host host(profile);
  // The cookie names the session main added for user u1 in the fake account service.
  Json status = host.ask({{"id", 1}, {"host", "sign_in"}, {"userId", "u1"}, {"cookie", "sessionId=bench-session"}});
  if (!status.contains("ok")) die("no session in the host: " + status.dump());
  const std::string access_id = status["ok"]["accessId"];
  Json chat = host.ask({{"id", 2}, {"cmd", "local_agent_create_chat"}, {"args", {{"accessId", access_id}, {"workspaceId", "w1"}}}});
  if (!chat.contains("ok")) die("no chat in the host: " + chat.dump());
  const fs::path account = profile / "accounts" / quarvel::account_key(base_url, "u1");
  write_produced_file(account, chat["ok"]["id"], bytes);
  Json read = host.ask({{"id", 3}, {"cmd", "local_agent_get_chat"},
                        {"args", {{"accessId", access_id}, {"workspaceId", "w1"}, {"chatId", chat["ok"]["id"]}}}});
  // The last message is the turn written by write_produced_file, and its first tool is that turn's
  // present_file event.
  const Json& message = read["ok"]["messages"].back();
  const Json file{{"source", "output"}, {"turnId", message["turnId"]}, {"operationId", message["tools"][0]["operationId"]}};

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const Json line{{"id", 10 + run}, {"cmd", "local_agent_preview_file"},
                    {"args", {{"accessId", access_id}, {"workspaceId", "w1"}, {"chatId", chat["ok"]["id"]}, {"file", file}}}};
    // The time covers writing the line, the host's work, parsing the answer and decoding the
    // Base64. The size check comes after the clock stops.
    const auto started = Clock::now();
    Json answer = host.ask(line);
    if (!answer.contains("okBytes")) die("the host answered " + answer.dump().substr(0, 200));
    auto decoded = quarvel::base64_decode(answer["okBytes"].get<std::string>());
    times.push_back(ms_since(started));
    if (!decoded || decoded->size() != kPreviewBytes) die("the host's bytes are wrong");
  }
  return times;
}

std::vector<double> floor_times(const fs::path& root, const std::string& bytes, int runs) {
  const fs::path file = root / "floor.bin";
  // Written once and read RUNS times, so reads after the first are likely served from the page
  // cache.
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto started = Clock::now();
    const std::string read = read_file(file);
    times.push_back(ms_since(started));
    if (read.size() != kPreviewBytes) die("short read");
  }
  return times;
}

void print(const char* what, const Spread& figures) {
  std::printf("  %-58s %8.1f ms  [%.1f .. %.1f]\n", what, figures.median, figures.min, figures.max);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc" becomes 1 run. The text itself is passed
  // on to the rerun unchanged.
  const std::string runs_text = argc > 1 ? argv[1] : "10";
  const int runs = std::max(1, std::atoi(runs_text.c_str()));
  // On the first pass this never returns: the program is replaced by its rerun inside the keyring
  // session.
  if (std::getenv("BENCH_IN_KEYRING") == nullptr) rerun_in_keyring(argv[0], runs_text);

  // Every path writes below this folder, and the children inherit the XDG folders set here.
  char root_template[] = "/tmp/bench-preview-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) die("no work folder");
  const fs::path root = root_template;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  quarvel::fake::AccountService accounts;
  quarvel::fake::ServiceHost services;
  accounts.install(services);
  quarvel::fake::add_model_gateway(services);
  // The fake accounts and the model gateway share one loopback server, whose URL both children
  // read from the environment. The session here is the one the host signs in with.
  accounts.add_session("bench-session", "u1");
  if (!services.start()) die("cannot bind a loopback port");
  ::setenv("QUARVEL_SERVICE_BASE", services.base_url().c_str(), 1);
  ::setenv("QUARVEL_GATEWAY_BASE", services.base_url().c_str(), 1);

  // A fixed seed gives the same pseudo-random 10 MiB on every run.
  std::string bytes(kPreviewBytes, '\0');
  std::mt19937_64 random(42);
  for (char& byte : bytes) byte = static_cast<char>(random());

  // The paths run one after another: the application first, then the host, then the disk floor.
  const auto page = spread(page_times(root, services.base_url(), bytes, runs));
  const auto host = spread(host_times(root, services.base_url(), bytes, runs));
  const auto floor = spread(floor_times(root, bytes, runs));
  std::printf("local_agent_preview_file of a 10 MiB produced file (%zu bytes), %d runs, median [min .. max]:\n",
              kPreviewBytes, runs);
  print("application under Xvfb: page invoke -> ArrayBuffer", page);
  print("command host: line written -> answer read and decoded", host);
  print("floor: the same file read from disk in this process", floor);
  std::printf("  target: under %.0f ms in the application: %s\n", kTargetMs, page.median < kTargetMs ? "met" : "NOT MET");
  services.stop();
  // Removes only the work folder. The keyring home is removed by the shell script that started
  // this run.
  fs::remove_all(root);
  return 0;
}
