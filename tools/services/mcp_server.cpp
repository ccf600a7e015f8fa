#include "services/mcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/ids.hpp"
#include "services/model_gateway.hpp"

namespace quarvel::fake {
namespace {

using Json = nlohmann::json;

// Caps on the request head (64 KiB) and the declared body (8 MiB); larger requests close the
// connection.
constexpr std::size_t kMaxHeadBytes = 65'536;
constexpr std::size_t kMaxBodyBytes = 8 << 20;
constexpr std::string_view kLatestVersion = "2025-11-25";
// Used both to negotiate in initialize and to check the MCP-Protocol-Version header of sessionless
// servers.
constexpr std::string_view kKnownVersions[] = {"2025-03-26", "2025-06-18", "2025-11-25"};

// ASCII-only lowercasing, enough for header names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Any status not listed still gets a well-formed status line with the phrase "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

Json tool(std::string name, std::string description, Json properties, Json required) {
  return Json{{"name", std::move(name)},
              {"description", std::move(description)},
              {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

Json text_content(std::string text) { return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}); }

// Writes all of it; false when the peer is gone.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. A
    // zero-byte send also counts as failure, so the loop cannot spin.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The first header whose name matches exactly. read_request stores names in lowercase, so callers
// pass lowercase names.
std::optional<std::string> McpSeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string jsonrpc_result_text(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

// Sessions map an id to the protocol version agreed for it. Scripts queue in arrival order and are
// each used once.
struct McpStandIn::Server {
  McpServerSpec spec;
  std::map<std::string, std::string> sessions;  // id -> protocol version
  std::deque<McpScript> scripts;
};

// What one request gets, on the wire.
struct McpStandIn::Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;    // an event stream
  bool keep_open = false;  // the stream stays open after the body until the client goes
  // Body bytes per write; 0 sends the rest in one write.
  std::size_t piece_bytes = 0;
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> hold_after_bytes;
  std::optional<std::size_t> drop_after_bytes;
  // Closes the connection without writing any response.
  bool drop_now = false;
  // Applied once the answer has gone out.
  std::string expire_session;
  std::string server;
};

McpStandIn::McpStandIn() = default;

McpStandIn::~McpStandIn() { stop(); }

bool McpStandIn::start(int port) {
  // Port 0 lets the kernel choose; getsockname below reads back the port actually bound. The
  // eventfd is what stop() signals to wake every poll.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int yes = 1;
  // Lets a restart bind a port still held by connections in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || stop_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { accept_loop(); });
  return true;
}

void McpStandIn::stop() {
  {
    std::unique_lock lock(mutex_);
    // Returns at once if stop already ran or start never opened a socket.
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    changed_.notify_all();
    // Shutting down live sockets ends their blocked reads and pending writes, so connection
    // threads reach their cleanup.
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
  }
  // Nothing reads the eventfd, so once written it stays readable, and every poll on it, now or
  // later, returns.
  const std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) std::perror("mcp stand-in: eventfd");
  // Connection threads are detached and use `this`, so the join covers only the accept thread; the
  // wait below keeps the object alive until active_ reaches zero.
  if (accepting_.joinable()) accepting_.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_ == 0; });
  close(listen_fd_);
  close(stop_fd_);
}

std::string McpStandIn::url(std::string_view name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kMcpPathPrefix) + std::string(name);
}

void McpStandIn::add_server(McpServerSpec spec) {
  std::lock_guard lock(mutex_);
  // A second server with the same name replaces the first, along with its sessions and queued
  // scripts.
  auto server = std::make_unique<Server>();
  server->spec = std::move(spec);
  const std::string name = server->spec.name;
  servers_[name] = std::move(server);
}

void McpStandIn::script(std::string_view server, McpScript script) {
  std::lock_guard lock(mutex_);
  // A script for an unknown server is dropped without notice.
  if (auto found = servers_.find(server); found != servers_.end()) found->second->scripts.push_back(std::move(script));
}

void McpStandIn::release_holds() {
  std::lock_guard lock(mutex_);
  // A counter rather than a flag: each wait compares it with the value seen when it began, so a
  // release frees only the holds and delays waiting now.
  ++releases_;
  changed_.notify_all();
}

int McpStandIn::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

std::size_t McpStandIn::open_sessions(std::string_view server) const {
  std::lock_guard lock(mutex_);
  auto found = servers_.find(server);
  return found == servers_.end() ? 0 : found->second->sessions.size();
}

std::vector<McpSeenRequest> McpStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<McpSeenRequest> McpStandIn::requests(std::string_view server) const {
  std::vector<McpSeenRequest> out;
  for (auto& seen : requests()) {
    if (seen.server == server) out.push_back(std::move(seen));
  }
  return out;
}

// Serves both scripted delays and holds, for at most kHoldLimit. A release_holds() ends a delay
// early as well. It returns false only when stopping, so the caller drops the connection.
bool McpStandIn::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t releases = releases_;
  ++holding_;
  changed_.notify_all();
  changed_.wait_for(lock, std::min<std::chrono::milliseconds>(limit, kHoldLimit),
                    [&] { return releases_ != releases || stopping_; });
  --holding_;
  return !stopping_;
}

void McpStandIn::record(McpSeenRequest seen) {
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

void McpStandIn::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A readable stop eventfd ends the loop; a failed accept just retries.
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // each piece goes out as written
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a connection accepted while stop() runs is closed instead of
    // adding to active_ after stop began waiting.
    if (stopping_) {
      close(fd);
      return;
    }
    live_.insert(fd);
    ++active_;
    // Connection numbers start at 1 and let tests tell which requests shared a socket.
    std::thread([this, fd, connection = ++connections_] { serve(fd, connection); }).detach();
  }
}

// `pending` persists across calls on one connection, so bytes read past one request begin the
// next.
bool McpStandIn::read_request(int fd, std::string& pending, McpSeenRequest& seen) {
  char buffer[16'384];
  auto fill = [&]() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Gives up on stop as well as on end of stream or a read error.
    if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    // The size check runs before each read, so the head may exceed the cap by up to one buffer
    // before the request is refused.
    if (pending.size() > kMaxHeadBytes || !fill()) return false;
  }
  const std::string_view head(pending.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  // The request line needs two spaces: method, target, version.
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  seen.method = std::string(request_line.substr(0, first));
  seen.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t content_length = 0;
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    // The body length comes only from Content-Length. A value from_chars cannot parse leaves it at
    // 0, and a repeated header keeps the last one parsed.
    if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), content_length);
    seen.headers.emplace_back(std::move(name), std::string(value));
  }
  if (content_length > kMaxBodyBytes) return false;
  // Four bytes for the blank line ending the head. Erasing through `total` leaves only the next
  // request's bytes.
  const std::size_t total = head_end + 4 + content_length;
  while (pending.size() < total) {
    if (!fill()) return false;
  }
  seen.body = pending.substr(head_end + 4, content_length);
  pending.erase(0, total);
  return true;
}

void McpStandIn::serve(int fd, std::size_t connection) {
  std::string pending;
  for (;;) {
    McpSeenRequest seen;
    seen.connection = connection;
    if (!read_request(fd, pending, seen)) break;
    Answer answer = this->answer(seen);
    // A dropped request is logged with status 0.
    seen.status = answer.drop_now ? 0 : answer.status;
    // Read before `seen` is moved into the log.
    const bool client_closes = lower(seen.header("connection").value_or("")) == "close";
    record(std::move(seen));
    if (answer.drop_now) break;
    if (answer.delay.count() > 0 && !wait(answer.delay)) break;

    // Ended before the reply goes out: the client's next request, on any connection, finds it gone.
    if (!answer.expire_session.empty()) {
      std::lock_guard lock(mutex_);
      if (auto server = servers_.find(answer.server); server != servers_.end()) {
        server->second->sessions.erase(answer.expire_session);
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // A stream is sent chunked. Otherwise Content-Length is the full body size, even when a drop
    // will cut the body short.
    head += answer.chunked ? "Transfer-Encoding: chunked\r\n"
                           : "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    head += "\r\n";
    if (!write_all(fd, head)) break;

    bool held = false;
    bool written = true;
    // Example: a 100-byte body with piece_bytes 40 and a hold at 50 writes 40 and then 10, waits
    // at 50, then writes 40 and 10. A drop point ends the loop when `at` reaches it.
    for (std::size_t at = 0; written && at < answer.body.size();) {
      if (answer.hold_after_bytes && !held && at >= *answer.hold_after_bytes) {
        held = true;
        if (!wait(kHoldLimit)) break;
      }
      if (answer.drop_after_bytes && at >= *answer.drop_after_bytes) break;
      std::size_t size = answer.body.size() - at;
      if (answer.piece_bytes > 0) size = std::min(size, answer.piece_bytes);
      if (answer.hold_after_bytes && !held) size = std::min(size, *answer.hold_after_bytes - at);
      if (answer.drop_after_bytes) size = std::min(size, *answer.drop_after_bytes - at);
      const std::string_view piece(answer.body.data() + at, size);
      if (size > 0) {
        char length[32];
        // Chunk sizes are hexadecimal in HTTP/1.1 chunked framing.
        const int n = std::snprintf(length, sizeof length, "%zx\r\n", size);
        written = answer.chunked ? write_all(fd, std::string_view(length, static_cast<std::size_t>(n))) &&
                                       write_all(fd, piece) && write_all(fd, "\r\n")
                                 : write_all(fd, piece);
      }
      at += size;
    }
    // True only if every write succeeded and no drop point fell inside the body.
    const bool whole = written && (!answer.drop_after_bytes || *answer.drop_after_bytes >= answer.body.size());
    // A hold at or past the body's end waits after the body, before the closing chunk.
    if (answer.hold_after_bytes && !held && *answer.hold_after_bytes >= answer.body.size()) wait(kHoldLimit);

    // A cut body ends the connection, so the client sees a truncated response.
    if (!whole) break;
    if (answer.keep_open) {
      // Until the client goes (or the stand-in stops): what it sends now is not read.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
      // Waits for the peer to hang up, for stop, or for kHoldLimit, then closes without the
      // closing chunk.
      poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kHoldLimit).count()));
      break;
    }
    // The zero-length chunk ends a stream that does not stay open.
    if (answer.chunked && !write_all(fd, "0\r\n\r\n")) break;
    if (client_closes) break;
  }
  std::lock_guard lock(mutex_);
  // The fd leaves live_ before it is closed, so stop() never shuts down a number the kernel has
  // reused. The decrement and notify let stop() finish.
  live_.erase(fd);
  close(fd);
  --active_;
  changed_.notify_all();
}

// The first queued script whose `on` matches, removed so it applies once. A POST whose body is not
// JSON has an empty rpc_method and matches a script with an empty `on`.
std::optional<McpScript> McpStandIn::take_script(Server& server, const std::string& on) {
  auto found = std::ranges::find_if(server.scripts, [&](const McpScript& script) { return script.on == on; });
  if (found == server.scripts.end()) return std::nullopt;
  McpScript script = std::move(*found);
  server.scripts.erase(found);
  return script;
}

McpStandIn::Answer McpStandIn::answer(McpSeenRequest& seen) {
  Answer refused;
  refused.headers = {{"Content-Type", "text/plain"}};
  std::unique_lock lock(mutex_);
  const std::string_view target = seen.target;
  // The rest of the target after the prefix must equal a server name exactly; a query string makes
  // it unknown.
  auto server = target.starts_with(kMcpPathPrefix) ? servers_.find(target.substr(kMcpPathPrefix.size())) : servers_.end();
  if (server == servers_.end()) {
    refused.status = 404;
    refused.body = "no such MCP server";
    return refused;
  }
  seen.server = server->first;
  refused.server = server->first;

  const Json message = seen.method == "POST" ? Json::parse(seen.body, nullptr, false) : Json();
  if (message.is_object() && message.contains("method") && message["method"].is_string()) {
    seen.rpc_method = message["method"];
  }
  // The script is taken before the remaining checks, so a request refused below still uses it up.
  auto script = take_script(*server->second, seen.method == "POST" ? seen.rpc_method : seen.method);
  if (script && script->drop_after_reading) {
    refused.drop_now = true;
    return refused;
  }
  if (script && script->redirect) {
    refused.status = 307;
    refused.headers.emplace_back("Location", *script->redirect);
    refused.body = "moved";
    return refused;
  }
  const std::string own = std::to_string(port_);
  if (auto origin = seen.header("origin");
      origin && *origin != "http://127.0.0.1:" + own && *origin != "http://localhost:" + own) {
    refused.status = 403;
    refused.body = "origin not allowed";
    return refused;
  }
  if (seen.method == "GET") {
    refused.status = 405;
    refused.headers.emplace_back("Allow", "POST, DELETE");
    refused.body = "no stream to listen to";
    return refused;
  }
  Server& chosen = *server->second;
  const bool opening = seen.method == "POST" && seen.rpc_method == "initialize";
  // A sessionless server needs a known protocol version on every request except initialize, and
  // refuses DELETE.
  if (!opening && !chosen.spec.sessions) {
    const auto version = seen.header("mcp-protocol-version");
    if (!version || std::ranges::find(kKnownVersions, *version) == std::end(kKnownVersions)) {
      refused.status = 400;
      refused.body = "MCP-Protocol-Version missing or unknown";
      return refused;
    }
    if (seen.method == "DELETE") {
      refused.status = 405;
      refused.body = "no sessions here";
      return refused;
    }
  } else if (!opening) {
    const auto id = seen.header("mcp-session-id");
    if (!id) {
      refused.status = 400;
      refused.body = "Mcp-Session-Id required";
      return refused;
    }
    const auto session = chosen.sessions.find(*id);
    if (session == chosen.sessions.end()) {
      refused.status = 404;
      refused.body = "session not found";
      return refused;
    }
    // A missing header compares as unequal, so it gets the same 400 as a wrong version.
    if (seen.header("mcp-protocol-version") != session->second) {
      refused.status = 400;
      refused.body = "MCP-Protocol-Version missing or not the session's";
      return refused;
    }
    if (script && script->expire) refused.expire_session = *id;
  }
  if (seen.method == "DELETE") {
    Answer ended = refused;
    ended.status = 200;
    ended.body.clear();
    if (script && script->delay.count() > 0) ended.delay = script->delay;
    if (script && script->status) {
      ended.status = *script->status;
    } else {
      // The header is present here: a sessionless server has already refused DELETE, and the
      // session branch required it. A scripted status keeps the session.
      ended.expire_session = *seen.header("mcp-session-id");
    }
    return ended;
  }
  if (seen.method != "POST") {
    refused.status = 405;
    refused.headers.emplace_back("Allow", "POST, DELETE");
    return refused;
  }
  const std::string accept = seen.header("accept").value_or("");
  if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
    refused.status = 406;
    refused.body = "Accept must name application/json and text/event-stream";
    return refused;
  }
  if (!message.is_object()) {
    refused.status = 400;
    refused.headers = {{"Content-Type", "application/json"}};
    refused.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
    return refused;
  }
  Answer answered = answer_post(chosen, seen, message, std::move(script));
  answered.server = refused.server;
  // An expiry set by answer_post (from initialize) takes precedence; otherwise the expiry scripted
  // for an existing session carries over.
  if (answered.expire_session.empty()) answered.expire_session = refused.expire_session;
  return answered;
}

McpStandIn::Answer McpStandIn::answer_post(Server& server, const McpSeenRequest& seen, const Json& message,
                                           std::optional<McpScript> script) {
  Answer answer;
  McpScript given = script.value_or(McpScript{});
  answer.piece_bytes = given.piece_bytes;
  answer.delay = given.delay;
  answer.hold_after_bytes = given.hold_after_bytes;
  answer.drop_after_bytes = given.drop_after_bytes;
  answer.headers = given.headers;

  // Without an id or a method the message is a notification or a response: 202 and an empty body
  // unless scripted. A message with an id but no method lands here too.
  if (!message.contains("id") || !message.contains("method")) {  // a notification or a response
    answer.status = given.status.value_or(202);
    if (given.body) answer.body = *given.body;
    if (given.content_type && !given.content_type->empty()) answer.headers.emplace_back("Content-Type", *given.content_type);
    return answer;
  }

  Json error;
  Json result;
  if (seen.rpc_method == "initialize") {
    std::string version(kLatestVersion);
    const Json asked = message.value("params", Json::object()).value("protocolVersion", Json());
    // A known requested version is echoed back; anything else gets the latest one.
    if (asked.is_string() && std::ranges::find(kKnownVersions, asked.get<std::string>()) != std::end(kKnownVersions)) {
      version = asked.get<std::string>();
    }
    // A scripted session id wins. Otherwise only servers with sessions get a random one, and an
    // empty id sends no Mcp-Session-Id header.
    const std::string id = given.session_id.value_or(server.spec.sessions ? new_random_token(16) : "");
    if (!id.empty()) {
      server.sessions[id] = given.version.value_or(version);
      answer.headers.emplace_back("Mcp-Session-Id", id);
      if (given.expire) answer.expire_session = id;
    }
    result = Json{{"protocolVersion", given.version.value_or(version)},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                  {"serverInfo", {{"name", "quarvel-stand-in-" + server.spec.name}, {"version", "1.0.0"}}}};
  } else {
    result = rpc_result(server, message, error);
  }
  // A scripted result replaces the computed one and clears its error. A scripted error is applied
  // after it, so when both are scripted the error is sent.
  if (given.result) {
    result = *given.result;
    error = Json();
  }
  if (given.error) error = *given.error;

  Json reply{{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (!error.is_null()) {
    reply["error"] = error;
  } else {
    reply["result"] = result;
  }
  const bool stream = given.event_stream.value_or(server.spec.event_stream);
  if (given.body) {
    answer.body = *given.body;
  } else if (stream) {
    // events_ numbers events across all servers, and runs under the lock that answer() holds.
    // close_after_priming sends only this empty priming event.
    answer.body = "id: " + std::to_string(++events_) + "\ndata:\n\n";  // primes the client to resume
    if (!given.close_after_priming) {
      // By default a progress notification and a server ping request come before the reply, each
      // sent through event_stream_event; the reply event carries its own id.
      const std::vector<Json> before = given.before.value_or(std::vector<Json>{
          Json{{"jsonrpc", "2.0"},
               {"method", "notifications/progress"},
               {"params", {{"progressToken", "stand-in"}, {"progress", 1}}}},
          Json{{"jsonrpc", "2.0"}, {"id", "stand-in-1"}, {"method", "ping"}}});
      for (const Json& other : before) answer.body += event_stream_event(other.dump());
      answer.body += "id: " + std::to_string(++events_) + "\n" + event_stream_event(reply.dump());
    }
  } else {
    answer.body = reply.dump();
  }
  answer.chunked = stream;
  // The stream stays open after the reply unless the script ends it or sends only the priming
  // event.
  answer.keep_open = stream && !given.close_after_priming && !given.stream_ends;
  answer.status = given.status.value_or(200);
  // A scripted empty type sends no Content-Type header at all.
  const std::string type = given.content_type.value_or(stream ? "text/event-stream" : "application/json");
  if (!type.empty()) answer.headers.emplace_back("Content-Type", type);
  return answer;
}

Json McpStandIn::rpc_result(Server& server, const Json& request, Json& error) {
  const std::string method = request["method"];
  const Json params = request.value("params", Json::object());
  // Two built-in tools plus the generated ones.
  const std::size_t count = 2 + server.spec.extra_tools;
  if (method == "tools/list") {
    std::vector<Json> tools = {tool("echo", "原样返回文本", {{"text", {{"type", "string"}}}}, {"text"}),
                               tool("add", "两数相加", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}, {"a", "b"})};
    for (std::size_t i = 1; i <= server.spec.extra_tools; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "tool-%03zu", i);
      tools.push_back(tool(name, std::string("生成的工具 ") + name, Json::object(), Json::array()));
    }
    // Page size 0 means one page holding every tool.
    const std::size_t page = server.spec.page_size == 0 ? count : server.spec.page_size;
    std::size_t start = 0;
    if (params.contains("cursor")) {
      const Json cursor = params["cursor"];
      const std::string text = cursor.is_string() ? cursor.get<std::string>() : "";
      std::size_t index = 0;
      // Parsing starts after the five characters of "page:", or at the end of a shorter text; the
      // prefix itself is checked just below.
      const auto [end, problem] = std::from_chars(text.data() + std::min<std::size_t>(5, text.size()),
                                                  text.data() + text.size(), index);
      // Example: 10 extra tools (12 in all) with page size 8. The first call returns tools 0–7 and
      // "page:1"; "page:1" returns tools 8–11 with no cursor; "page:2" gives start 16 ≥ 12 and is
      // refused.
      if (!text.starts_with("page:") || problem != std::errc() || end != text.data() + text.size() || index * page >= count) {
        error = Json{{"code", -32602}, {"message", "Invalid cursor"}};
        return Json();
      }
      start = index * page;
    }
    Json result{{"tools", Json::array()}};
    for (std::size_t i = start; i < std::min(count, start + page); ++i) result["tools"].push_back(tools[i]);
    if (start + page < count) result["nextCursor"] = "page:" + std::to_string(start / page + 1);
    return result;
  }
  if (method == "tools/call") {
    const std::string name = params.value("name", "");
    const Json arguments = params.value("arguments", Json::object());
    if (name == "echo") {
      if (!arguments.contains("text") || !arguments["text"].is_string()) {
        // Bad arguments are a tool result with isError set, not a JSON-RPC error; only an unknown
        // tool name gets a JSON-RPC error.
        return Json{{"content", text_content("text must be a string")}, {"isError", true}};
      }
      return Json{{"content", text_content(arguments["text"])}};
    }
    if (name == "add") {
      if (!arguments.value("a", Json()).is_number() || !arguments.value("b", Json()).is_number()) {
        return Json{{"content", text_content("a and b must be numbers")}, {"isError", true}};
      }
      // The sum is computed as a double and shown as an integer when whole: 2 + 3 shows "5", 1.5 +
      // 1 shows "2.5".
      const Json sum = arguments["a"].get<double>() + arguments["b"].get<double>();
      const Json shown = sum.get<double>() == static_cast<double>(static_cast<long long>(sum.get<double>()))
                             ? Json(static_cast<long long>(sum.get<double>()))
                             : sum;
      return Json{{"content", text_content(shown.dump())}, {"structuredContent", {{"sum", shown}}}};
    }
    // Any name beginning "tool-" answers, even one beyond the generated count.
    if (name.starts_with("tool-")) return Json{{"content", text_content(name + " ran")}};
    error = Json{{"code", -32602}, {"message", "Unknown tool: " + name}};
    return Json();
  }
  // ping returns an empty result; any other method gets -32601.
  if (method == "ping") return Json::object();
  error = Json{{"code", -32601}, {"message", "Method not found"}};
  return Json();
}

}  // namespace quarvel::fake
