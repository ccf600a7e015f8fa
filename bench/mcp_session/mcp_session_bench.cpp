// An MCP listing session of 256 tools (JSON reply, then event stream) against its floor: the
// same four requests sent by hand with HttpClient on fresh connections, each reply parsed
// with nlohmann, the stream read only up to the reply. Medians of RUNS sessions per side,
// the sides interleaved; target: the session within 1.3x of its floor.
//
// Then the peak memory of a whole process running one tool-call session whose event-stream
// reply takes 262,144 bytes (the largest accepted), written one byte at a time, beside the
// same with a 1 KiB reply (the floor); each in a fresh child process of this program, the
// stand-in server in this one. Target: within 1.1x.
//
//   bench_mcp_session [RUNS [PEAK_RUNS]]    (defaults 200 and 3)
//   bench_mcp_session --peak URL            (the child: one call session, prints VmHWM in KiB)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "local_agent/mcp/mcp_session.hpp"
#include "services/mcp_server.hpp"
#include "support/must.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr std::size_t kLargeReply = 262'144;
constexpr std::size_t kSmallReply = 1024;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// --- the floor: the four requests by hand ----------------------------------------------------

template <class T>
T must_http(std::expected<T, HttpError> result) {
  if (!result) {
    std::fprintf(stderr, "failed: %s\n", result.error().message.c_str());
    std::exit(2);
  }
  return std::move(*result);
}

HttpRequest post(const Url& url, const Json& message, const std::string& session, const std::string& version) {
  HttpRequest request("POST", url);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!version.empty()) request.headers.emplace_back("MCP-Protocol-Version", version);
  if (!session.empty()) request.headers.emplace_back("Mcp-Session-Id", session);
  request.body = message.dump();
  return request;
}

// The reply's JSON-RPC message: a JSON body whole, or from a stream the first event that
// holds a result.
Json read_reply(HttpStream& stream) {
  std::string body;
  const bool events = stream.headers().get("content-type") == "text/event-stream";
  for (;;) {
    auto piece = must_http(stream.next());
    if (!piece) break;
    body.append(*piece);
    if (!events) continue;
    const auto result = body.find("\"result\"");
    if (result == std::string::npos) continue;
    const auto end = body.find("\n\n", result);
    if (end == std::string::npos) continue;
    const auto start = body.rfind("data: ", result) + 6;
    return Json::parse(body.substr(start, end - start));
  }
  return Json::parse(body);
}

bool floor_session(const HttpClient& client, const Url& url) {
  const Json initialize{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                        {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
  auto opened = must_http(client.open(post(url, initialize, "", "")));
  const std::string session(opened.headers().get("mcp-session-id").value_or(""));
  const std::string version = read_reply(opened)["result"]["protocolVersion"];
  (void)client.open(post(url, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session, version));
  auto listed = must_http(client.open(
      post(url, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}}, session, version)));
  const bool ok = read_reply(listed)["result"]["tools"].size() == 256;
  HttpRequest close("DELETE", url);
  close.headers = {{"Accept", "application/json, text/event-stream"}, {"MCP-Protocol-Version", version},
                   {"Mcp-Session-Id", session}};
  (void)client.open(std::move(close));
  return ok;
}

void compare_listing(fake::McpStandIn& server, const std::string& name, int runs) {
  HttpClientOptions options = with_derudav_user_agent({});
  options.reuse_connections = false;
  const HttpClient client = bench::must(HttpClient::create(options));
  const Url url = bench::must(Url::parse(server.url(name)));
  std::vector<double> session, by_hand;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto listed = run_mcp_session(server.url(name), McpOperation::list, Json::object());
    if (!listed || (*listed)["tools"].size() != 256) {
      std::fprintf(stderr, "the session failed: %s\n", listed ? "wrong count" : listed.error().c_str());
      std::exit(1);
    }
    session.push_back(Micros(Clock::now() - start).count());
    start = Clock::now();
    if (!floor_session(client, url)) {
      std::fprintf(stderr, "the floor failed\n");
      std::exit(1);
    }
    by_hand.push_back(Micros(Clock::now() - start).count());
  }
  const double ours = median(session), floor = median(by_hand);
  std::printf("%-28s session %8.0f us   by hand %8.0f us   %.2fx (target 1.3x)\n",
              ("256-tool listing, " + name + ":").c_str(), ours, floor, ours / floor);
}

// --- peak memory -----------------------------------------------------------------------------

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int run_peak_child(const std::string& url) {
  auto called = run_mcp_session(url, McpOperation::call, Json{{"tool", "echo"}, {"arguments", Json::object()}});
  if (!called) {
    std::fprintf(stderr, "the call failed: %s\n", called.error().c_str());
    return 1;
  }
  std::printf("%ld\n", peak_kib());
  return 0;
}

// An event stream of exactly `bytes` bytes: a notification, then the reply with one long text.
std::string call_stream(std::size_t bytes) {
  const std::string note = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
  const std::string head = "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
  const std::string tail = "\"}]}}\n\n";
  return note + head + std::string(bytes - note.size() - head.size() - tail.size(), 'x') + tail;
}

long child_peak(fake::McpStandIn& server, const std::string& self, std::size_t bytes) {
  server.script("peak", {.on = "tools/call", .body = call_stream(bytes), .event_stream = true, .stream_ends = true,
                         .piece_bytes = 1});
  const std::string command = "'" + self + "' --peak '" + server.url("peak") + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, child) != nullptr;
  if (pclose(child) != 0 || !read) return -1;
  return std::strtol(line, nullptr, 10);
}

void compare_peaks(fake::McpStandIn& server, int runs) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::exit(2);
  std::vector<double> large, small;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    large.push_back(static_cast<double>(child_peak(server, self, kLargeReply)));
    const std::chrono::duration<double> took = Clock::now() - start;
    small.push_back(static_cast<double>(child_peak(server, self, kSmallReply)));
    if (large.back() < 0 || small.back() < 0) {
      std::fprintf(stderr, "a child failed\n");
      std::exit(1);
    }
    if (i == 0) std::printf("(the 262,144 bytes one byte at a time took %.1f s)\n", took.count());
  }
  const double ours = median(large), floor = median(small);
  std::printf("%-28s 262,144 B %6.0f KiB   1 KiB %6.0f KiB   %.2fx (target 1.1x)\n", "peak memory, 1-byte pieces:",
              ours, floor, ours / floor);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") return run_peak_child(argv[2]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int peak_runs = argc > 2 ? std::atoi(argv[2]) : 3;

  fake::McpStandIn server;
  server.add_server({.name = "json", .extra_tools = 254});
  server.add_server({.name = "sse", .event_stream = true, .extra_tools = 254});
  server.add_server({.name = "peak", .event_stream = true});
  if (!server.start()) {
    std::fprintf(stderr, "cannot listen on loopback\n");
    return 2;
  }
  compare_listing(server, "json", runs);
  compare_listing(server, "sse", runs);
  compare_peaks(server, peak_runs);
  server.stop();
  return 0;
}
