// Whole turns through the headless command host, against the stand-in services in this
// process with the gateway answering at once, each beside its floor measured in the same
// run (runs interleaved, medians):
//   1. send -> the first "delta" on the page channel (target: 50 ms); floor: a trivial host
//      line's round trip + our harness started and heard from + the gateway's first bytes.
//   2. a one-tool turn (run_javascript "6*7"), send -> answer; what it takes beyond the
//      gateway's own two answers and the tool's own sandbox child; floor of that overhead:
//      the host round trip + the harness start.
//   bench_turn [RUNS]   (default 30)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "local_agent/sidecar/harness_process.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quarvel::Json;

// Milliseconds on the steady clock since `start`, as a fraction, so sub-millisecond steps still
// show.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Takes a copy so the caller's order is kept. For an even count it returns the upper of the two
// middle values; for example, {1, 2, 3, 4} gives 3. An empty vector gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Every failure ends the whole benchmark at once with status 1, so no partial table is printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_turn: %s\n", what.c_str());
  std::exit(1);
}

// The command host as a child, one JSON line each way.
class Host {
 public:
  // Starts the host with its stdin and stdout on two pipes. Both pipes are close-on-exec, and the
  // dup2 onto 0 and 1 gives the child the only inheritable copies. The parent then closes the
  // child's ends, so that closing `to_` is the host's end of input and the host's exit makes reads
  // return 0.
  explicit Host(const std::filesystem::path& resources) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = QUARVEL_COMMAND_HOST_EXE, flag = "--resource-dir", folder = resources.string();
    char* argv[] = {program.data(), flag.data(), folder.data(), nullptr};
    // posix_spawn takes a path, not a PATH search, so QUARVEL_COMMAND_HOST_EXE must name the
    // executable itself.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) die("cannot start the host");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the write end first gives the host end of input, so waitpid can return rather than
  // block on a host still reading.
  ~Host() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }

  // Writes one line carrying `fields` plus "id" and a `kind` key set to `name`, where `kind` is
  // "cmd" or "host". It returns the id used, so later lines can be matched to this request; ids
  // start at 1 and rise by one per send.
  int send(const std::string& kind, const std::string& name, const Json& fields) {
    Json line = fields;
    line["id"] = next_;
    line[kind] = name;
    const std::string text = line.dump() + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("cannot write to the host");
    return next_++;
  }
  // The next line the host writes (at most 60 s away).
  Json line() {
    // Reads may end mid-line or hold several lines, so bytes collect in `buffer_`. Each call
    // parses and removes only the first complete line and leaves the rest for later calls.
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        Json value = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return value;
      }
      pollfd ready{from_, POLLIN, 0};
      // A timeout or poll error is treated like a hang and ends the run, so a stuck host cannot
      // stall the benchmark for ever.
      if (poll(&ready, 1, 60'000) <= 0) die("the host went quiet");
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) die("the host ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Skips lines for other ids, and lines of this id that carry "channel", which are streamed
  // events rather than the reply. What is skipped is dropped, not queued.
  Json answer(int id) {
    for (;;) {
      Json next = line();
      if (next.value("id", -1) == id && !next.contains("channel")) return next;
    }
  }
  // Sends a "cmd" line with the arguments under "args" and waits for its final reply.
  Json call(const std::string& cmd, const Json& args) { return answer(send("cmd", cmd, Json{{"args", args}})); }

 private:
  // The host's pid, and the parent's ends of the pipes to and from it; `buffer_` holds bytes read
  // but not yet returned as a line.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_ = 1;
  std::string buffer_;
};

// Zero in `first_delta_ms` means no "delta" event was seen before the reply.
struct TurnTimes {
  double first_delta_ms = 0;
  double whole_ms = 0;
};

// Each timed turn makes a new chat first, and that chat setup is outside the timed span. Timing
// starts just before the send. It records the first channel event of this id whose message type is
// "delta", then stops at the final reply, which must hold "ok".
TurnTimes timed_turn(Host& host, const std::string& access, const std::string& text) {
  const Json chat = host.call("local_agent_create_chat", Json{{"accessId", access}, {"workspaceId", "w1"}});
  if (!chat.contains("ok")) die("no chat: " + chat.dump());
  const Json args{{"accessId", access},
                  {"workspaceId", "w1"},
                  {"chatId", chat["ok"]["id"]},
                  {"requestId", quarvel::new_uuid_text()},
                  {"text", text},
                  {"attachmentIds", Json::array()},
                  {"channel", 1},
                  {"settings", Json::object()},
                  {"extensions", nullptr}};
  TurnTimes times;
  const auto start = Clock::now();
  const int id = host.send("cmd", "local_agent_send", Json{{"args", args}});
  for (;;) {
    const Json next = host.line();
    if (next.value("id", -1) != id) continue;
    if (next.contains("channel")) {
      // The zero check keeps only the first delta; later deltas in the same turn leave the time
      // unchanged.
      if (times.first_delta_ms == 0 && next["message"].value("type", "") == "delta") times.first_delta_ms = ms_since(start);
      continue;
    }
    times.whole_ms = ms_since(start);
    if (!next.contains("ok")) die("turn failed: " + next.dump());
    return times;
  }
}

// A "host" line named "window" with no fields, sent and answered. It is the floor's cost of one
// line there and back through the host's pipes.
double host_round_trip(Host& host) {
  const auto start = Clock::now();
  host.answer(host.send("host", "window", Json::object()));
  return ms_since(start);
}

// The gateway asked directly: time to its first body bytes, and to its whole answer.
struct GatewayTimes {
  double first_ms = 0;
  double whole_ms = 0;
};

// Calls the gateway directly with a streamed chat request and the benchmark's session cookie. The
// content receiver stamps the first body chunk; `whole_ms` is taken when `send` returns with the
// full reply. A fresh idempotency key per call keeps repeated requests distinct.
GatewayTimes gateway_request(int port, const Json& messages) {
  httplib::Client client("127.0.0.1", port);
  const Json body{{"model", "quarvel-mordane"}, {"stream", true}, {"messages", messages}};
  httplib::Request request;
  request.method = "POST";
  request.path = "/derudav/agent/v1/chat/completions";
  request.headers = {{"Cookie", "sessionId=bench-session"},
                     {"Idempotency-Key", quarvel::new_uuid_text()},
                     {"Content-Type", "application/json"}};
  request.body = body.dump();
  GatewayTimes times;
  const auto start = Clock::now();
  request.content_receiver = [&](const char*, std::size_t, std::uint64_t, std::uint64_t) {
    // Zero marks "not yet stamped"; later chunks leave `first_ms` as it is.
    if (times.first_ms == 0) times.first_ms = ms_since(start);
    return true;
  };
  auto reply = client.send(request);
  times.whole_ms = ms_since(start);
  if (!reply || reply->status != 200) die("the gateway did not answer");
  return times;
}

// Our harness started and its first message received after "start".
double harness_start(const std::filesystem::path& harness) {
  const auto start = Clock::now();
  auto process = quarvel::spawn_harness(harness);
  if (!process) die("harness: " + process.error());
  const Json start_message{{"type", "start"},
                           {"messages", Json::array({Json{{"role", "user"}, {"content", "你好"}}})},
                           {"tools", Json::array()}};
  if (!quarvel::sidecar_send(*process, start_message)) die("harness did not take start");
  if (!quarvel::sidecar_recv(*process)) die("harness did not answer");
  const double ms = ms_since(start);
  quarvel::sidecar_wait(*process);
  return ms;
}

// The tool's own work: the sandbox child (the host plays it) fed the script and read to its end.
double sandbox_round_trip(const std::string& script) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = QUARVEL_COMMAND_HOST_EXE, flag = "--quarvel-evaluate-js";
  char* argv[] = {program.data(), flag.data(), nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, no_environment) != 0) die("no sandbox child");
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) die("sandbox write");
  // Closing the write end tells the child the script is complete; without it the read loop below
  // would wait for ever.
  close(in[1]);
  char buffer[4096];
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return ms_since(start);
}

// Points HOME, the XDG folders and QUARVEL_PROFILE_DIR at folders under a fresh temporary
// directory. The host and harness then start from empty state, and the fresh resource folder in
// main has no earlier copy of the harness in it.
void private_environment() {
  char root_template[] = "/tmp/bench-turn-XXXXXX";
  const char* root = mkdtemp(root_template);
  if (root == nullptr) die("no temporary folder");
  const std::filesystem::path base(root);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const auto folder = base / name;
    std::filesystem::create_directories(folder);
    setenv(name, folder.c_str(), 1);
  }
  std::filesystem::create_directories(base / "profile");
  setenv("QUARVEL_PROFILE_DIR", (base / "profile").c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // An explicit count below 3, or text that atoi reads as 0, becomes 3; with no argument it is 30.
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  private_environment();
  quarvel::fake::AccountService accounts;
  quarvel::fake::ServiceHost services;
  accounts.install(services);
  // The account service and the gateway share one loopback server, so both base variables below
  // get the same URL.
  auto gateway = quarvel::fake::add_model_gateway(services);
  if (!services.start()) die("cannot bind a loopback port");
  setenv("QUARVEL_SERVICE_BASE", services.base_url().c_str(), 1);
  setenv("QUARVEL_GATEWAY_BASE", services.base_url().c_str(), 1);
  // The session id here must match the cookie used for sign-in and for the direct gateway
  // requests.
  accounts.add_session("bench-session", "u1");

  // The harness is copied to resources/harness/quarvel-harness under the private HOME, and the
  // host is started with --resource-dir pointing at that folder.
  const auto resources = std::filesystem::path(std::getenv("HOME")) / "resources";
  std::filesystem::create_directories(resources / "harness");
  std::filesystem::copy_file(QUARVEL_HARNESS_EXE, resources / "harness" / "quarvel-harness");
  const auto harness = resources / "harness" / "quarvel-harness";

  std::vector<double> first_delta, host_trip, gateway_first, harness_ms, tool_turn, gateway_tool, sandbox, overhead_floor;
  {
    Host host(resources);
    // Signs in through a host line, and the returned accessId is used for every chat and turn that
    // follows.
    const Json status =
        host.answer(host.send("host", "sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=bench-session"}}));
    if (!status.contains("ok")) die("sign-in: " + status.dump());
    const std::string access = status["ok"]["accessId"].get<std::string>();
    // The text carries an inline marker naming the run_javascript tool with code "6*7". The floor
    // requests below send this same text to the gateway.
    const std::string marker = R"(算一下 [[tool:run_javascript {"code":"6*7"}]])";
    timed_turn(host, access, "热身");  // the first turn pays for the workspace check and cold caches
    timed_turn(host, access, marker);

    // Message lists for the direct gateway calls. `after_tool` adds a tool result of "42" under id
    // "call_1", the second request of a one-tool turn.
    const Json text_messages = Json::array({Json{{"role", "user"}, {"content", "你好"}}});
    const Json tool_messages = Json::array({Json{{"role", "user"}, {"content", marker}}});
    const Json after_tool = Json::array({Json{{"role", "user"}, {"content", marker}},
                                         Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "42"}}});
    // The measurements alternate within each run, so drift in machine load affects every side
    // alike.
    for (int i = 0; i < runs; ++i) {
      first_delta.push_back(timed_turn(host, access, "你好").first_delta_ms);
      const double trip = host_trip.emplace_back(host_round_trip(host));
      gateway_first.push_back(gateway_request(services.port(), text_messages).first_ms);
      const double started = harness_ms.emplace_back(harness_start(harness));

      tool_turn.push_back(timed_turn(host, access, marker).whole_ms);
      // The gateway's own share of a tool turn is the sum of both requests, the one answered with
      // the tool call and the one made after the tool's result.
      gateway_tool.push_back(gateway_request(services.port(), tool_messages).whole_ms +
                             gateway_request(services.port(), after_tool).whole_ms);
      sandbox.push_back(sandbox_round_trip("6*7"));
      // This run's overhead floor, the host round trip plus the harness start, summed per run
      // before the median.
      overhead_floor.push_back(trip + started);
    }
  }
  // Stopping after the Host scope closes makes sure the host has exited before the gateway goes
  // away.
  services.stop();

  // The first-delta floor sums the medians of its three parts. The overhead floor printed last is
  // instead the median of per-run sums, so the two figures can differ slightly.
  const double floor_first = median(host_trip) + median(harness_ms) + median(gateway_first);
  std::printf("medians of %d turns, each beside its floor in the same run:\n", runs);
  std::printf("send -> first delta on the page channel   %8.2f ms   (target: 50 ms)\n", median(first_delta));
  std::printf("  floor: host line %.2f + harness start %.2f + gateway first bytes %.2f = %8.2f ms\n",
              median(host_trip), median(harness_ms), median(gateway_first), floor_first);
  std::printf("  above the floor                          %8.2f ms\n", median(first_delta) - floor_first);
  const double own = median(gateway_tool) + median(sandbox);
  std::printf("one-tool turn, send -> answer              %8.2f ms\n", median(tool_turn));
  std::printf("  gateway's own two answers %.2f + tool's own sandbox child %.2f = %8.2f ms\n", median(gateway_tool),
              median(sandbox), own);
  // This is what the turn costs beyond the gateway's and sandbox's own work, compared against the
  // floor on the next line.
  std::printf("  overhead beyond them                     %8.2f ms\n", median(tool_turn) - own);
  std::printf("  floor of that overhead: host line + harness start %8.2f ms\n", median(overhead_floor));
  return 0;
}
