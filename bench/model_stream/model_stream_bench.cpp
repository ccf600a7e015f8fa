// Model stream parsing throughput, each stage beside its floor, on a large stream in the
// gateway's form (32,768 events, the most a stream may hold), and the latency that reading
// the model stream adds between the gateway's first byte and the first delta handed on.
//
//   bench_model_stream [RUNS]    (default 15 throughput runs, 200 latency rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/open_account_store.hpp"
#include "auth/service_base.hpp"
#include "auth/service_client.hpp"
#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/reference_json_reader.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/model_reply/model_stream.hpp"
#include "platform/credential_store_memory.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Both the parsing passes (through for_pieces) and the scripted gateway replies use this piece
// size, so in-memory and loopback figures see the stream in pieces of the same size.
constexpr std::size_t kPieceBytes = 16'384;  // about what libcurl hands over at a time

// Content chunks as a model streams them: one to three tokens each, Chinese and English.
std::string recorded_stream() {
  const char* tokens[] = {"学习", "的", "方法", "，",     "。",   " the", " plan", " review", "复习", "\n",
                          "错题", "😀",  "笔记", " notes", "重点", "：",   " 1.",   " step",   "理解", "例题"};
  // A fixed seed makes every call build the same stream byte for byte, so runs and parsers are
  // compared on identical input.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // Each call advances the state and returns 15 bits taken from above the low bits, a value from
    // 0 to 32,767, which the loop below reduces with % to pick counts and tokens.
    seed = seed * 1'103'515'245u + 12'345u;
    return (seed >> 16) & 0x7fff;
  };
  std::string stream;
  // Every event is "data: " plus one JSON object plus a blank line; the JSON floors below rely on
  // that fixed six-byte prefix and the "\n\n" terminator.
  auto event = [&stream](const Json& chunk) { stream += "data: " + write_json(chunk) + "\n\n"; };
  auto chunk = [](Json delta, Json finish) {
    return Json{{"id", "chatcmpl-9f2c1e0b7a5d4c3b"},
                {"object", "chat.completion.chunk"},
                {"created", 1735689600},
                {"model", "quarvel-mordane"},
                {"system_fingerprint", "fp_0e2d1c"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"logprobs", nullptr},
                                              {"finish_reason", std::move(finish)}}})}};
  };
  // The opening event carries the role and an empty content string, as the first chunk of a stream
  // does.
  event(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  // The 32,764 content events plus the role, stop and usage events and the closing [DONE] give
  // 32,768 events in all, of which 32,767 carry JSON; the checks in main count against those two
  // totals.
  for (int i = 0; i < 32'768 - 4; ++i) {
    std::string text;
    // Each chunk holds 1 + next() % 3 tokens, so one to three, drawn from the table with repeats
    // allowed.
    for (unsigned n = 1 + next() % 3; n > 0; --n) text += tokens[next() % std::size(tokens)];
    event(chunk({{"content", text}}, nullptr));
  }
  // The finish event has an empty delta and finish_reason "stop"; the usage event that follows has
  // an empty choices array and only the token counts, whose completion count equals the number of
  // content events.
  event(chunk(Json::object(), "stop"));
  Json usage = chunk(Json::object(), nullptr);
  usage["choices"] = Json::array();
  usage["usage"] = {{"prompt_tokens", 1200}, {"completion_tokens", 32'764}, {"total_tokens", 33'964}};
  event(usage);
  stream += "data: [DONE]\n\n";
  return stream;
}

// Takes the values by copy and sorts them; with an even count it returns the upper of the two
// middle values. The vector must not be empty, which main ensures by keeping runs at one or more.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // The index is floor(p * n), clamped to the last element; for 200 rounds and p = 0.99 that is
  // index 198, the second slowest.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Median MB/s (10^6 bytes) of `runs` passes of `pass` over `bytes` bytes; a pass returns false on failure.
double throughput(int runs, std::size_t bytes, const std::function<bool()>& pass) {
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!pass()) {
      std::fprintf(stderr, "a pass failed\n");
      std::exit(1);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    rates.push_back(static_cast<double>(bytes) / 1e6 / took.count());
  }
  return median(rates);
}

template <class F>
void for_pieces(const std::string& stream, F each) {
  // substr clamps at the end, so only the last piece is shorter: a stream of 40,000 bytes gives
  // pieces of 16,384, 16,384 and 7,232 bytes.
  for (std::size_t at = 0; at < stream.size(); at += kPieceBytes) {
    each(std::string_view(stream).substr(at, kPieceBytes));
  }
}

// --- the loopback set-up: the stand-in services and a signed-in account ---------------------

struct Loopback {
  // The account service and gateway are added to the host before it starts, and the gateway base
  // variable is set to the host's URL before any account state is built from it.
  Loopback() {
    account.install(host);
    gateway = fake::add_model_gateway(host);
    if (!host.start()) throw std::runtime_error("cannot bind a loopback port");
    setenv("QUARVEL_GATEWAY_BASE", host.base_url().c_str(), 1);
    profile = std::filesystem::temp_directory_path() / ("quarvel-bench-" + new_uuid_text());
    std::filesystem::create_directories(profile);
    auto base = check_service_base(host.base_url());
    auto client = make_service_client();
    auto entry = open_credential_entry(std::make_shared<MemoryCredentialStore>(), "bench");
    if (!base || !client || !entry) throw std::runtime_error("cannot build the account state");
    auth = std::make_shared<AuthState>(std::move(*base), profile, profile / "files", std::move(*client),
                                       std::move(*entry));
    // The session must exist in the account service before open_account_store signs in with the
    // matching "sessionId=bench" cookie; the access id read from its result is what every
    // ModelCall and ModelStream below carries.
    account.add_session("bench", "user-1");
    auto status = open_account_store(*auth, Json{{"success", true}, {"user", {{"id", "user-1"}}}},
                                     std::string("sessionId=bench"), 0);
    if (!status) throw std::runtime_error("cannot sign in: " + status.error());
    access_id = (*status)["accessId"].get<std::string>();
  }
  // Teardown runs in this order: held gateway replies are released and the auth state dropped
  // while the host still runs, then the host stops and the profile folder is removed, ignoring any
  // error.
  ~Loopback() {
    gateway->release_holds();
    auth.reset();
    host.stop();
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
  }

  // Each call gets a fresh uuid, so repeated passes never reuse one.
  ModelCall call() const { return ModelCall{access_id, "ws-1", "user-1", new_uuid_text(), {}, false}; }

  static Json body() {
    return Json{
        {"model", "quarvel-sabrel"},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"messages", Json::array({{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u"}}})}};
  }

  fake::AccountService account;
  fake::ServiceHost host;
  std::shared_ptr<fake::ModelGateway> gateway;
  std::filesystem::path profile;
  std::shared_ptr<AuthState> auth;
  std::string access_id;
};

// --- first byte to first delta --------------------------------------------------------------

// Answers each connection with the head of an event stream, waits until the client is
// surely waiting, notes the time and writes one event carrying a delta.
class FirstByteServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, which
  // getsockname then reads back into port_.
  FirstByteServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    const std::string data = "data: " + write_json(fake::gateway_chunk({{"content", "第一"}})) + "\n\n";
    char size[32];
    // The event is framed as one HTTP chunk: its size in hex, CRLF, the data, CRLF; a 100-byte
    // event would start with "64\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    first_event_ = size + data + "\r\n";
  }
  ~FirstByteServer() { close(fd_); }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Serves one connection on a thread; `sent` receives the instant the event was written.
  std::thread serve_one(Clock::time_point& sent) {
    // The thread writes `sent` through a reference, so the caller must join it before reading the
    // value, as every round in first_delta_latencies does. If accept fails the thread returns
    // without setting it.
    return std::thread([this, &sent] {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request;
      char buffer[65536];
      // Only the request head is read, up to the blank line; the bodies sent here ("{}" or none)
      // are left unread.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n";
      send(client, head.data(), head.size(), MSG_NOSIGNAL);
      // The head goes out first and the pause lets the client take it and block on the body, so
      // the timestamp and the event write that follow measure only the path of the first body
      // bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the client now waits for the body
      sent = Clock::now();
      send(client, first_event_.data(), first_event_.size(), MSG_NOSIGNAL);
      // Keep the connection until the client has read and let go.
      pollfd closed{client, POLLIN, 0};
      // Waits up to two seconds for the client to close or send, so the client reads the event
      // before the socket is closed.
      poll(&closed, 1, 2000);
      close(client);
    });
  }

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string first_event_;
};

// The server answers any path; this one matches the gateway's, and the body only needs to be
// present.
HttpRequest first_byte_request(const std::string& base) {
  HttpRequest request("POST", Url::parse(base + "derudav/agent/v1/chat/completions").value());
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  return request;
}

struct Latencies {
  std::vector<double> socket, http, model;
};

// Each round measures three readers in turn, each over its own new connection from serve_one, from
// the server's timestamp to the moment the reader holds the first event.
Latencies first_delta_latencies(int rounds, Loopback& loopback) {
  FirstByteServer server;
  const HttpClient client = HttpClient::create({}).value();
  Latencies out;
  const std::string request_text = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < rounds; ++i) {
    // The floor of floors: a plain socket reading the event's bytes.
    {
      Clock::time_point sent;
      auto serving = server.serve_one(sent);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL);
      std::string got;
      char buffer[4096];
      // Reading stops as soon as "data: " has arrived, the earliest point any reader could see the
      // event.
      while (got.find("data: ") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      const auto received = Clock::now();
      close(fd);
      serving.join();
      out.socket.push_back(Micros(received - sent).count());
    }
    // The HTTP client's first body piece.
    {
      Clock::time_point sent;
      auto serving = server.serve_one(sent);
      Clock::time_point received;
      {
        auto stream = client.open(first_byte_request(server.base_url()));
        if (!stream) throw std::runtime_error("cannot open");
        auto piece = stream->next();
        received = Clock::now();
        // next yields an error or an empty value at the end of the body; both mean the first piece
        // never came.
        if (!piece || !*piece) throw std::runtime_error("no first piece");
      }
      serving.join();
      out.http.push_back(Micros(received - sent).count());
    }
    // The first delta from read_model_stream, over the same client.
    {
      Clock::time_point sent;
      auto serving = server.serve_one(sent);
      Clock::time_point received;
      {
        auto opened = client.open(first_byte_request(server.base_url()));
        if (!opened) throw std::runtime_error("cannot open");
        // The opened HTTP stream is wrapped with the account's access id and auth state, as a turn
        // reads the gateway.
        ModelStream stream(std::move(*opened), loopback.access_id, loopback.auth);
        ModelReply reply;
        auto chunk = read_model_stream(stream);
        // A delta counts only when a chunk arrived, parsed and left text in the reply; the time is
        // taken after the parse so its cost is included.
        const bool folded = chunk && *chunk && parse_model_reply(reply, **chunk).has_value() && !reply.text.empty();
        received = Clock::now();
        if (!folded) throw std::runtime_error("no first delta");
      }
      serving.join();
      out.model.push_back(Micros(received - sent).count());
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, zero or non-numeric argument from atoi still gives one run, so median never sees an
  // empty vector.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int rounds = 200;
  const std::string stream = recorded_stream();
  const double mb = static_cast<double>(stream.size()) / 1e6;
  std::printf("model stream: %.2f MB, 32,768 events, %d runs (median MB/s, 1 MB = 10^6 bytes)\n\n", mb, runs);

  const double split = throughput(runs, stream.size(), [&] {
    std::size_t events = 0;
    for (const char* at = stream.data();
         (at = static_cast<const char*>(std::memchr(at, '\n', stream.data() + stream.size() - at))) != nullptr; ++at) {
      // Each hit on '\n' counts one event when the next byte is also '\n'; ++at then steps onto
      // that second newline, whose successor is the next "data", so no pair is counted twice.
      events += at + 1 < stream.data() + stream.size() && at[1] == '\n';
    }
    return events == 32'768;
  });
  const double json_only = throughput(runs, stream.size(), [&] {
    std::size_t parsed = 0;
    for (std::size_t at = 0; at < stream.size();) {
      const auto end = stream.find("\n\n", at);
      // at + 6 skips "data: " and end - at - 6 is the payload's length; [DONE] is skipped, which
      // leaves 32,767 parses.
      const std::string_view data = std::string_view(stream).substr(at + 6, end - at - 6);
      if (data != "[DONE]" && parse_json(data)) ++parsed;
      at = end + 2;
    }
    return parsed == 32'767;
  });
  // The reader this one replaced, on the same events: what "before" looked like.
  const double json_before = throughput(runs, stream.size(), [&] {
    std::size_t parsed = 0;
    for (std::size_t at = 0; at < stream.size();) {
      const auto end = stream.find("\n\n", at);
      const std::string_view data = std::string_view(stream).substr(at + 6, end - at - 6);
      if (data != "[DONE]" && test::reference_parse_json(data)) ++parsed;
      at = end + 2;
    }
    return parsed == 32'767;
  });
  // A pass succeeds only if every feed succeeds, the parser reports done and exactly the 32,767
  // JSON events came out as chunks; chunks are drained after each piece, as a reader would between
  // network reads.
  const double parser = throughput(runs, stream.size(), [&] {
    ModelStreamParser model;
    std::size_t chunks = 0;
    bool ok = true;
    for_pieces(stream, [&](std::string_view piece) {
      ok = ok && model.feed(piece);
      while (model.take_model_chunk()) ++chunks;
    });
    return ok && model.done() && chunks == 32'767;
  });
  const double folded = throughput(runs, stream.size(), [&] {
    ModelStreamParser model;
    ModelReply reply;
    bool ok = true;
    for_pieces(stream, [&](std::string_view piece) {
      ok = ok && model.feed(piece);
      while (auto chunk = model.take_model_chunk()) ok = ok && parse_model_reply(reply, *chunk).has_value();
    });
    // Beyond the parser's checks, the folded reply must be complete at the end of the stream.
    return ok && model.done() && reply.complete;
  });
  // What a turn reads: it hands every chunk's whole value on to the harness.
  const double whole_values = throughput(runs, stream.size(), [&] {
    ModelStreamParser model;
    ModelReply reply;
    bool ok = true;
    for_pieces(stream, [&](std::string_view piece) {
      // The whole_value form is drained with take_chunk rather than take_model_chunk; the pass
      // otherwise repeats the folded one.
      ok = ok && model.feed(piece, ChunkForm::whole_value);
      while (auto chunk = model.take_chunk()) ok = ok && parse_model_reply(reply, *chunk).has_value();
    });
    return ok && model.done() && reply.complete;
  });

  // The loopback services start only here, so the in-memory passes above run without them.
  Loopback loopback;
  const HttpClient plain = HttpClient::create({}).value();
  // The gateway reply is scripted again before each pass; every request carries a fresh
  // idempotency key, and the pass succeeds only if the callback saw every byte of the stream.
  const double http_floor = throughput(runs, stream.size(), [&] {
    fake::GatewayReply reply;
    reply.body = stream;
    reply.write_bytes = kPieceBytes;
    loopback.gateway->script(reply);
    HttpRequest request("POST", Url::parse(loopback.host.base_url() + "derudav/agent/v1/chat/completions").value());
    request.headers = {{"Cookie", "sessionId=bench"}, {"Idempotency-Key", new_uuid_text()}};
    request.body = write_json(Loopback::body());
    std::size_t received = 0;
    request.on_body_chunk = [&](std::string_view chunk) {
      received += chunk.size();
      return true;
    };
    auto answer = plain.send(request);
    return answer && received == stream.size();
  });
  const double http_pull = throughput(runs, stream.size(), [&] {
    fake::GatewayReply reply;
    reply.body = stream;
    reply.write_bytes = kPieceBytes;
    loopback.gateway->script(reply);
    HttpRequest request("POST", Url::parse(loopback.host.base_url() + "derudav/agent/v1/chat/completions").value());
    request.headers = {{"Cookie", "sessionId=bench"}, {"Idempotency-Key", new_uuid_text()}};
    request.body = write_json(Loopback::body());
    auto opened = plain.open(request);
    if (!opened) return false;
    std::size_t received = 0;
    for (;;) {
      auto piece = opened->next();
      if (!piece) return false;
      // An error fails the pass; the end of the body passes only if the byte count matches the
      // stream.
      if (!*piece) return received == stream.size();
      received += (*piece)->size();
    }
  });
  // The full path a turn takes: send_model_request, then read_model_stream until the end, folding
  // each chunk; the pass succeeds only if the reply ends complete.
  const double http_model = throughput(runs, stream.size(), [&] {
    fake::GatewayReply reply;
    reply.body = stream;
    reply.write_bytes = kPieceBytes;
    loopback.gateway->script(reply);
    auto model = send_model_request(Loopback::body(), loopback.call(), loopback.auth);
    if (!model) return false;
    ModelReply folded_reply;
    for (;;) {
      auto chunk = read_model_stream(*model);
      if (!chunk) return false;
      if (!*chunk) return folded_reply.complete;
      if (!parse_model_reply(folded_reply, **chunk)) return false;
    }
  });

  std::printf("  floor: find the events (memchr)                    %9.1f MB/s\n", split);
  std::printf("  floor: parse each event's JSON                     %9.1f MB/s\n", json_only);
  std::printf("    (the same with the reader it replaced           %9.1f MB/s)\n", json_before);
  std::printf("  ModelStreamParser: events, JSON, chunk checks      %9.1f MB/s\n", parser);
  std::printf("  ... and parse_model_reply folding every chunk      %9.1f MB/s\n", folded);
  std::printf("  ... the same, every chunk's whole value built      %9.1f MB/s\n", whole_values);
  std::printf("  loopback floor: HTTP body pushed to a callback     %9.1f MB/s\n", http_floor);
  std::printf("  loopback floor: HTTP body pulled (HttpStream)      %9.1f MB/s\n", http_pull);
  std::printf("  loopback: send + read_model_stream + parse_reply   %9.1f MB/s\n\n", http_model);

  const Latencies latencies = first_delta_latencies(rounds, loopback);
  std::printf("first byte -> first delta, %d rounds (median / p99, microseconds)\n", rounds);
  std::printf("  floor: plain socket read                  %8.1f / %8.1f\n", median(latencies.socket),
              percentile(latencies.socket, 0.99));
  std::printf("  floor: HttpStream::next                   %8.1f / %8.1f\n", median(latencies.http),
              percentile(latencies.http, 0.99));
  std::printf("  read_model_stream + parse_model_reply     %8.1f / %8.1f\n", median(latencies.model),
              percentile(latencies.model, 0.99));
  // The target is only printed; main returns 0 whatever the latencies, so this benchmark never
  // fails on a missed figure.
  std::printf("  added over HttpStream::next (medians)     %8.1f   (target < 1000)\n",
              median(latencies.model) - median(latencies.http));
  return 0;
}
