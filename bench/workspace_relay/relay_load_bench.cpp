// Load on the workspace relay: 24 concurrent relayed downloads of 8 MiB each through the
// headless command host, against the stand-in services on loopback. Every byte is checked
// in order; the host's peak memory (VmHWM) is compared with its idle size, since the relay
// must stream rather than buffer. The floor is the same 24 downloads fetched directly with
// the HTTP client in this process. Bounded: one run, at most kLimit. Run by hand.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process/child_process.hpp"
#include "common/hashes.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/relay_echo.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

// Each stream has one index i from 0 to 23. Chunk lines carry it as the channel, host commands use
// id i + 1, and it is also the pattern seed.
constexpr int kStreams = 24;
// 8 MiB is 8388608 bytes per stream, so 24 streams move 192 MiB in all.
constexpr std::size_t kStreamBytes = 8 * 1024 * 1024;
// One limit covers everything: the single deadline of every host read and write, and the timeout
// of each direct request.
constexpr std::chrono::seconds kLimit{180};
constexpr double kMiB = 1024.0 * 1024.0;
// The pass bound for peak resident size minus idle resident size in the command host.
constexpr double kTargetAboveIdleMiB = 64.0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A "VmRSS:"-style field of /proc/PID/status, in MiB.
double status_mib(pid_t pid, const std::string& field) {
  // Status values are in kB. A file that cannot be opened yields no lines and so gives -1, as does
  // a missing field.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      // For "VmRSS:   51200 kB", the text after "VmRSS:" parses as 51200 and stops at " kB",
      // giving 51200 / 1024 = 50 MiB.
      std::istringstream value(line.substr(field.size() + 1));
      double kib = 0;
      value >> kib;
      return kib / 1024.0;
    }
  }
  return -1;
}

// For stream 3 the path is "/workspaces/w1/resources/r3/download?bytes=8388608&seed=3". The seed
// equals the stream index, which is why the chunk reader can pass the channel as the seed.
std::string path_of(int stream) {
  return "/workspaces/w1/resources/r" + std::to_string(stream) + "/download?bytes=" + std::to_string(kStreamBytes) +
         "&seed=" + std::to_string(stream);
}

// One stream's progress: how many bytes arrived, and whether all of them were the right ones.
struct Stream {
  std::size_t received = 0;
  bool in_order = true;
  bool ended = false;
  std::string failure;

  // Each byte is compared with the pattern at its absolute offset, received + i, so chunk sizes
  // and boundaries never matter. Once one byte differs, in_order stays false for good, while
  // received still counts every byte.
  void take(std::string_view bytes, int seed) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) != fake::echo_pattern_byte(seed, received + i)) in_order = false;
    }
    received += bytes.size();
  }
};

// A host line {"id":N,"channel":C,"message":{"data":"...","type":"chunk"}} read without a
// full JSON parse, which would cost more than the relay itself; other lines are parsed.
bool take_chunk_line(const std::string& line, std::array<Stream, kStreams>& streams) {
  static const std::string kChannel = "\"channel\":";
  static const std::string kData = "\"message\":{\"data\":\"";
  const auto channel_at = line.find(kChannel);
  const auto data_at = line.find(kData);
  // A line without both markers returns false, and the caller then gives it a full parse. That
  // covers headers, end, answers and anything that does not match.
  if (channel_at == std::string::npos || data_at == std::string::npos) return false;
  // atoi stops at the first non-digit, so `"channel":7,"message"` reads as 7.
  const int channel = std::atoi(line.c_str() + channel_at + kChannel.size());
  const auto data_begin = data_at + kData.size();
  // The first quote after the data marker ends the value, since base64 text contains no quote
  // characters.
  const auto data_end = line.find('"', data_begin);
  if (channel < 0 || channel >= kStreams || data_end == std::string::npos) return false;
  auto bytes = base64_decode(std::string_view(line).substr(data_begin, data_end - data_begin));
  // An undecodable payload is not counted: it falls through to the full parse like any other
  // non-chunk line.
  if (!bytes) return false;
  streams[channel].take(*bytes, channel);
  return true;
}

struct RelayRun {
  double seconds = 0;
  double idle_mib = 0;
  double peak_mib = 0;
  bool every_byte = false;
  std::string failure;
};

RelayRun relay_run(const std::string& base_url) {
  RelayRun run;
  // The host is spawned with the inherited environment, so this variable, set beforehand, is how
  // it finds the loopback services.
  setenv("QUARVEL_SERVICE_BASE", base_url.c_str(), 1);
  ChildSpec launch;
  launch.program = QUARVEL_COMMAND_HOST;
  launch.inherit_environment = true;
  auto host = spawn(launch);
  if (!host) {
    run.failure = "cannot start the command host: " + host.error();
    return run;
  }
  // All reads and writes below share this one deadline, so the whole relay run is bounded by
  // kLimit rather than each step.
  const auto deadline = Clock::now() + kLimit;
  auto send = [&](const Json& line) { return host->write_all(write_json(line) + "\n", deadline).has_value(); };
  auto read = [&]() -> std::optional<std::string> {
    // A single host line may be at most 1 << 20 bytes (1 MiB), which must hold a chunk's base64
    // text plus its framing.
    auto line = host->read_line(1 << 20, deadline);
    if (!line) return std::nullopt;
    return *line;
  };

  // The sign-in answer is expected to be the first line the host writes, and it is read before any
  // stream starts.
  if (!send(Json{{"id", 0}, {"host", "sign_in"}, {"userId", "u1"}, {"cookie", "sessionId=bench"}})) {
    run.failure = "cannot write to the host";
    return run;
  }
  auto signed_in = read();
  if (!signed_in) {
    run.failure = "no sign-in answer";
    return run;
  }
  // A missing or unparsable answer leaves accessId empty. The run still goes on, and the requests
  // are then refused in their answers.
  const std::string access_id = parse_json(*signed_in).value_or(Json())["ok"].value("accessId", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The idle size is sampled 200 ms after the sign-in answer, before any download starts.
  run.idle_mib = status_mib(host->pid(), "VmRSS");

  std::array<Stream, kStreams> streams;
  const auto start = Clock::now();
  // All 24 requests are written before anything is read. A failed write is not checked here; it
  // shows up later as a missing answer or the deadline.
  for (int i = 0; i < kStreams; ++i) {
    const Json request{
        {"id", "s" + std::to_string(i)}, {"path", path_of(i)}, {"method", "GET"}, {"headers", Json::object()}};
    send(Json{{"id", i + 1},
              {"cmd", "workspace_request"},
              {"args", {{"accessId", access_id}, {"request", request}, {"channel", i}}}});
  }
  int answered = 0;
  // Chunk, headers and end lines interleave freely with answers. The loop counts only the command
  // answers, one per request id.
  while (answered < kStreams) {
    auto line = read();
    if (!line) {
      run.failure = "the host stopped answering";
      return run;
    }
    if (take_chunk_line(*line, streams)) continue;
    const Json parsed = parse_json(*line).value_or(Json());
    if (parsed.contains("channel")) continue;  // "headers" and "end"
    const int id = parsed.value("id", 0);
    // Ids outside 1..24, such as the sign-in id 0, are not counted as answers.
    if (id < 1 || id > kStreams) continue;
    ++answered;
    Stream& stream = streams[id - 1];
    // A stream counts as ended only when its answer carries "ok". Otherwise the whole answer text
    // is kept as its failure.
    stream.ended = parsed.contains("ok");
    if (!stream.ended) stream.failure = parsed.dump();
  }
  run.seconds = seconds_since(start);
  // VmHWM is the host's resident high-water mark over its whole life, so it includes the idle size
  // as well.
  run.peak_mib = status_mib(host->pid(), "VmHWM");
  run.every_byte =
      std::ranges::all_of(streams, [](const Stream& s) { return s.ended && s.in_order && s.received == kStreamBytes; });
  // Only the first bad stream is reported, and only when no earlier failure is already set.
  for (int i = 0; i < kStreams && run.every_byte == false && run.failure.empty(); ++i) {
    const Stream& s = streams[i];
    if (!s.ended || !s.in_order || s.received != kStreamBytes) {
      run.failure = "stream " + std::to_string(i) + ": " + std::to_string(s.received) + " bytes, " +
                    (s.in_order ? "in order" : "out of order") + (s.failure.empty() ? "" : ", " + s.failure);
    }
  }
  // Closing stdin and waiting up to 10 s ends the host. Its exit status is not used.
  host->close_stdin();
  (void)host->wait(Clock::now() + std::chrono::seconds(10));
  return run;
}

// The same downloads straight from the service, one thread each, with no relay between.
double direct_run(const std::string& base_url, bool& every_byte) {
  auto client = HttpClient::create(HttpClientOptions{}).value();
  std::array<Stream, kStreams> streams;
  const auto start = Clock::now();
  {
    // The threads live inside this block, and each jthread joins on destruction. The timing
    // therefore ends only after all 24 downloads finish.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStreams; ++i) {
      threads.emplace_back([&, i] {
        // The leading "/" is dropped because the path is appended directly to the base URL text.
        HttpRequest request("GET", Url::parse(base_url + path_of(i).substr(1)).value());
        request.timeout = kLimit;
        // Each thread writes only its own streams[i], so the streams share no data. Returning true
        // keeps the body coming.
        request.on_body_chunk = [&](std::string_view bytes) {
          streams[i].take(bytes, i);
          return true;
        };
        streams[i].ended = client.send(request).has_value();
      });
    }
  }
  const double seconds = seconds_since(start);
  every_byte =
      std::ranges::all_of(streams, [](const Stream& s) { return s.ended && s.in_order && s.received == kStreamBytes; });
  return seconds;
}

}  // namespace

int main() {
  fake::ServiceHost services;
  // 64 worker threads, more than the 24 concurrent downloads each run makes.
  services.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  services.server().set_write_timeout(60, 0);
  fake::AccountService accounts;
  fake::RelayEcho echo;
  accounts.install(services);
  echo.install(services);
  if (!services.start()) {
    std::fputs("cannot bind a loopback port\n", stderr);
    return 1;
  }

  // 24 × (8388608 / 1048576) = 192 MiB, the total used for both throughput figures.
  const double total_mib = kStreams * (kStreamBytes / kMiB);
  bool direct_complete = false;
  // The direct floor runs first, then the relay, both against the same running services.
  const double direct_seconds = direct_run(services.base_url(), direct_complete);
  const RelayRun relay = relay_run(services.base_url());
  services.stop();

  std::printf("workspace relay load: %d concurrent streams x %.0f MiB = %.0f MiB on loopback\n", kStreams,
              kStreamBytes / kMiB, total_mib);
  std::printf("  floor, direct HTTP client : %6.2f s  %8.1f MiB/s  %s\n", direct_seconds, total_mib / direct_seconds,
              direct_complete ? "every byte in order" : "INCOMPLETE");
  // A relay failure stops the report here, before any rate or memory line.
  if (!relay.failure.empty()) {
    std::printf("  relay through the host    : FAILED: %s\n", relay.failure.c_str());
    return 1;
  }
  std::printf("  relay through the host    : %6.2f s  %8.1f MiB/s  %s\n", relay.seconds, total_mib / relay.seconds,
              relay.every_byte ? "every byte in order" : "BYTES LOST OR OUT OF ORDER");
  // For example, idle 40 MiB and peak 90 MiB give 50 MiB above idle, under the 64 MiB target.
  const double above_idle = relay.peak_mib - relay.idle_mib;
  std::printf("  host memory: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB (target < %.0f MiB)\n",
              relay.idle_mib, relay.peak_mib, above_idle, kTargetAboveIdleMiB);
  // PASS needs all three checks: every relayed byte correct, every direct byte correct, and the
  // memory bound.
  const bool ok = relay.every_byte && direct_complete && above_idle < kTargetAboveIdleMiB;
  std::printf("  %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
