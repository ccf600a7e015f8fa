// The only file of the stand-ins that uses Boost.Asio and Boost.Beast: they compile slowly.
#include "services/tutor_stand_in.hpp"

#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>
#include <cctype>
#include <set>

#include "common/hashes.hpp"
#include "common/json.hpp"
#include "services/mcp_server.hpp"

namespace quarvel::fake {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// read_until fails once the head passes this many bytes without a blank line, and serve_stream
// then drops the connection unanswered.
constexpr std::size_t kMaxHeadBytes = 65'536;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ticket(std::string_view ticket) {
  // A ticket is exactly 43 characters, each a letter, digit, '-' or '_'.
  return ticket.size() == 43 && std::ranges::all_of(ticket, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// Why the handshake is refused, or "" when it carries what the tutor needs.
std::string refusal(const TutorHandshake& handshake) {
  // The subprotocol list must read literally "tutor-v1, " and then the ticket, so another order,
  // other spacing or a third entry is refused.
  if (handshake.count("sec-websocket-protocol") != 1) return "one Sec-WebSocket-Protocol field expected";
  const std::string protocols = handshake.header("sec-websocket-protocol");
  if (!protocols.starts_with("tutor-v1, ") || !is_ticket(std::string_view(protocols).substr(10))) {
    return "subprotocols must be \"tutor-v1, \" and a ticket";
  }
  const std::string cookie = handshake.header("cookie");
  // The Cookie field must begin with sessionId= and hold at least one character after it; any
  // cookie placed before it fails.
  if (!cookie.starts_with("sessionId=") || cookie.size() == 10) return "no session cookie";
  const std::string origin = handshake.header("origin");
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos || origin.find('/', scheme_end + 3) != std::string::npos ||
      scheme_end + 3 == origin.size()) {
    return "Origin must be a scheme and a host";
  }
  return "";
}

std::string pattern_text(std::size_t bytes) {
  // The text cycles through the alphabet: 30 bytes give a to z and then abcd.
  std::string text(bytes, 'a');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// A text frame announcing 1,000 bytes that brings only 10.
std::string partial_frame() {
  std::string frame = {'\x81', '\x7e', '\x03', '\xe8'};
  return frame + std::string(10, 'a');
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  // Sec-WebSocket-Accept is the Base64 of the SHA-1 of the client's key joined with the protocol's
  // fixed suffix.
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string TutorHandshake::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

int TutorHandshake::count(const std::string& name) const {
  return static_cast<int>(std::ranges::count_if(headers, [&](const auto& field) { return field.first == name; }));
}

// Owns the sockets and threads of one start(); its changing state is guarded by the owner's
// mutex_, so the owner's changed_ serves both the test-facing waits and shutdown.
struct TutorStandIn::Server {
  explicit Server(TutorStandIn& owner) : owner(owner), acceptor(io) {}

  // Keeps a connection's descriptor known to stop() for as long as it is open.
  class Tracked {
   public:
    Tracked(Server& server, int fd) : server_(server), fd_(fd) {
      std::lock_guard lock(server_.owner.mutex_);
      server_.live.insert(fd_);
      // A descriptor tracked after stop() has begun is shut down at once, so a connection that
      // slipped in during stopping cannot block.
      if (server_.stopping) ::shutdown(fd_, SHUT_RDWR);
    }
    ~Tracked() {
      std::lock_guard lock(server_.owner.mutex_);
      server_.live.erase(fd_);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    Server& server_;
    int fd_;
  };

  void accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::unique_lock lock(owner.mutex_);
      // stopping is checked under the lock after every accept, so once stop() shuts the acceptor
      // down the loop ends; any other failed accept just tries again.
      if (stopping) return;
      if (ec) continue;
      // active is raised before the thread exists, so stop() waits for this connection even if its
      // thread has not run yet.
      ++active;
      lock.unlock();
      std::thread([this, socket = std::move(socket)]() mutable {
        serve(std::move(socket));
        std::lock_guard done(owner.mutex_);
        --active;
        owner.changed_.notify_all();
      }).detach();
    }
  }

  // Each descriptor is untracked before it closes: stop() must never reach a reused number.
  void serve(tcp::socket socket) {
    if (!tls) {
      std::optional<Tracked> tracked(std::in_place, *this, socket.native_handle());
      return serve_stream(socket, tracked);
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // The descriptor is tracked before the TLS handshake, so stop() can also break a stalled
    // handshake.
    std::optional<Tracked> tracked(std::in_place, *this, stream.next_layer().native_handle());
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serve_stream(stream, tracked);
  }

  template <class Stream>
  void serve_stream(Stream& stream, std::optional<Tracked>& tracked) {
    error_code ec;
    std::string raw;
    // raw may hold bytes beyond the head, since reads come in blocks; head_end counts up to and
    // including the blank line.
    const std::size_t head_end = net::read_until(stream, net::dynamic_buffer(raw, kMaxHeadBytes), "\r\n\r\n", ec);
    if (ec) return;
    http::request_parser<http::empty_body> parser;
    // Only the head is fed to the parser, with eager off so it stops after the header.
    parser.eager(false);
    parser.put(net::buffer(raw.data(), head_end), ec);
    const bool parsed = !ec && parser.is_header_done();
    if (parsed && websocket::is_upgrade(parser.get())) {
      std::string_view target = parser.get().target();
      if (target.substr(0, target.find('?')) == kTutorRealtimePath) {
        // The stream moves into tutor(), which closes it there, so this tracking must end first;
        // tutor() tracks the descriptor again itself.
        tracked.reset();
        return tutor(std::move(stream), parser.get());
      }
    }
    // Passing bytes on needs a plain socket, so TLS connections never reach the MCP or backend
    // ports and get the 404.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (parsed && mcp && std::string_view(parser.get().target()).starts_with(kMcpPathPrefix)) {
        // raw goes upstream whole, including any bytes read past the head.
        return pass_through(stream, raw, *mcp);
      }
      if (backend) return pass_through(stream, raw, *backend);
    }
    http::response<http::string_body> reply{http::status::not_found, 11};
    reply.set(http::field::connection, "close");
    reply.body() = "not found";
    reply.prepare_payload();
    http::write(stream, reply, ec);
  }

  template <class Stream>
  void tutor(Stream stream, const http::request<http::empty_body>& request) {
    websocket::stream<Stream> ws(std::move(stream));
    // Declared after ws, so it is destroyed first and the descriptor is untracked before ws closes
    // it.
    const Tracked tracked(*this, beast::get_lowest_layer(ws).native_handle());
    TutorHandshake handshake;
    handshake.method = std::string(request.method_string());
    handshake.target = std::string(request.target());
    for (const auto& field : request) handshake.headers.emplace_back(lower(field.name_string()), field.value());
    HandshakeReply reply;
    {
      std::unique_lock lock(owner.mutex_);
      owner.handshakes_.push_back(handshake);
      if (owner.hold_) {
        ++owner.held_;
        owner.changed_.notify_all();
        // stopping also ends the wait, so stop() is never blocked by a held handshake.
        owner.changed_.wait(lock, [&] { return !owner.hold_ || stopping; });
        --owner.held_;
      }
      if (stopping) return;
      // The reply is copied under the lock, so a later answer_handshakes_with does not change this
      // answer.
      reply = owner.reply_;
    }
    error_code ec;
    if (reply) {
      // The scripted bytes go straight onto the transport with no WebSocket accept, and such a
      // session is not counted in sessions_ended_, nor is a refused one.
      net::write(ws.next_layer(), net::buffer(reply(handshake)), ec);
      return;
    }
    if (const std::string why = refusal(handshake); !why.empty()) {
      http::response<http::string_body> refused{http::status::forbidden, 11};
      refused.set(http::field::connection, "close");
      refused.body() = why;
      refused.prepare_payload();
      http::write(ws.next_layer(), refused, ec);
      return;
    }
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& head) { head.set(http::field::sec_websocket_protocol, "tutor-v1"); }));
    // Beast runs this callback while echo() reads, so pongs are recorded as they arrive.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(owner.mutex_);
      owner.pongs_.emplace_back(payload);
    });
    // Accepting with the head already parsed keeps Beast from reading it a second time.
    ws.accept(request, ec);
    if (!ec) echo(ws);
    std::lock_guard lock(owner.mutex_);
    ++owner.sessions_ended_;
    owner.changed_.notify_all();
  }

  template <class Stream>
  void echo(websocket::stream<Stream>& ws) {
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      ws.read(buffer, ec);
      // A close from the client records its code and reason; any other read error ends the session
      // without a record.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(owner.mutex_);
        const auto& reason = ws.reason();
        owner.closes_.push_back({static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())});
        return;
      }
      if (ec) return;
      std::string text = beast::buffers_to_string(buffer.data());
      // Binary messages are read but neither recorded nor echoed.
      if (!ws.got_text()) continue;
      {
        std::lock_guard lock(owner.mutex_);
        owner.texts_.push_back(text);
      }
      auto script = parse_json(text);
      // A text that is a JSON object with "standIn" runs a script instead of being echoed.
      if (script && script->is_object() && script->contains("standIn")) {
        if (!run_script(ws, *script)) return;
        continue;
      }
      ws.text(true);
      ws.write(net::buffer(text), ec);
      if (ec) return;
    }
  }

  // False when the session is over.
  template <class Stream>
  bool run_script(websocket::stream<Stream>& ws, const Json& script) {
    // An unknown kind writes nothing and keeps the session going; "text" sends that many pattern
    // characters, an empty message by default.
    const std::string kind = script.value("standIn", "");
    error_code ec;
    if (kind == "text") {
      ws.text(true);
      ws.write(net::buffer(pattern_text(script.value("bytes", std::size_t{0}))), ec);
    } else if (kind == "binary") {
      ws.binary(true);
      ws.write(net::buffer(std::string("\x01\x02\x03", 3)), ec);
      // Text mode is restored, so echoes after the binary frame go out as text again.
      ws.text(true);
    } else if (kind == "ping") {
      const std::string text = script.value("payload", std::string());
      websocket::ping_data payload;
      // The payload is cut to what ping_data holds.
      payload.assign(text.data(), std::min(text.size(), payload.max_size()));
      ws.ping(payload, ec);
    } else if (kind == "close") {
      ws.close(websocket::close_code::normal, ec);
      return false;
    } else if (kind == "dropMidFrame") {
      net::write(ws.next_layer(), net::buffer(partial_frame()), ec);
      // Closing the lowest layer right after the partial frame, without a close frame, makes the
      // client see the connection end inside a frame.
      beast::get_lowest_layer(ws).close(ec);
      return false;
    } else if (kind == "raw") {
      const auto bytes = base64_decode(script.value("base64", std::string()));
      // Base64 that fails to decode writes nothing and the session goes on.
      if (bytes) net::write(ws.next_layer(), net::buffer(*bytes), ec);
    } else if (kind == "stopReading") {
      return stop_reading();
    }
    // thenSilent applies only when the step wrote without error.
    if (!ec && script.value("thenSilent", false)) return stop_reading();
    return !ec;
  }

  // Neither reads nor writes again until stop(): the session is over for this side.
  bool stop_reading() {
    // The connection thread stays blocked until stop(), so the session is counted as ended only
    // then.
    std::unique_lock lock(owner.mutex_);
    owner.changed_.wait(lock, [&] { return stopping; });
    return false;
  }

  // Copies bytes both ways until each side has ended its sending.
  void pass_through(tcp::socket& client, const std::string& head, std::uint16_t port) {
    error_code ec;
    tcp::socket upstream(io);
    upstream.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    // The upstream descriptor is tracked as well, so stop() can break the pump blocked on reading
    // it.
    const Tracked tracked(*this, upstream.native_handle());
    net::write(upstream, net::buffer(head), ec);
    if (ec) return;
    // One direction runs on a new thread and the other on this one; join waits until both have
    // ended.
    std::thread forward([&] { pump(client, upstream); });
    pump(upstream, client);
    forward.join();
  }

  static void pump(tcp::socket& from, tcp::socket& to) {
    char bytes[16'384];
    error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(net::buffer(bytes), ec);
      if (ec) break;
      net::write(to, net::buffer(bytes, n), ec);
      if (ec) break;
    }
    // Half-closing the target tells its peer no more data follows while the other direction keeps
    // flowing.
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  TutorStandIn& owner;
  net::io_context io;  // never run: only blocking calls
  tcp::acceptor acceptor;
  std::thread accepting;
  std::optional<std::uint16_t> backend;
  std::optional<std::uint16_t> mcp;
  std::optional<ssl::context> tls;
  std::set<int> live;  // guarded by owner.mutex_
  int active = 0;      // guarded by owner.mutex_: connection threads running
  bool stopping = false;  // guarded by owner.mutex_
};

TutorStandIn::TutorStandIn() = default;

TutorStandIn::~TutorStandIn() { stop(); }

bool TutorStandIn::start(const TutorStandInOptions& options) {
  // Port 0 in the options lets the system pick a port, and port_ reads back the one actually
  // bound.
  server_ = std::make_unique<Server>(*this);
  server_->backend = options.backend_port;
  server_->mcp = options.mcp_port;
  error_code ec;
  if (const auto& tls = options.tls) {
    auto& context = server_->tls.emplace(ssl::context::tls_server);
    context.use_certificate_chain(net::buffer(tls->certificate_pem), ec);
    if (!ec) context.use_private_key(net::buffer(tls->private_key_pem), ssl::context::pem, ec);
    if (ec) {
      // A failed TLS setup leaves server_ empty, so the object stays stopped and stop() does
      // nothing.
      server_.reset();
      return false;
    }
  }
  // Listens on loopback only.
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  server_->acceptor.open(endpoint.protocol(), ec);
  // The connections it ended wait out TIME-WAIT on its port: without this, a restart on a
  // fixed port could not listen for a minute.
  if (!ec) server_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) server_->acceptor.bind(endpoint, ec);
  if (!ec) server_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    server_.reset();
    return false;
  }
  port_ = server_->acceptor.local_endpoint().port();
  secure_ = options.tls.has_value();
  server_->accepting = std::thread([server = server_.get()] { server->accept_loop(); });
  return true;
}

void TutorStandIn::stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mutex_);
    // Setting stopping and shutting every descriptor down under one lock ends every blocked
    // accept, read, write and wait together.
    server_->stopping = true;
    // Wakes the blocked accept and every blocked read or write.
    ::shutdown(server_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : server_->live) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  // Server is destroyed only after the accept thread has joined and active has reached 0, because
  // the detached connection threads use it until they lower active.
  server_->accepting.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return server_->active == 0; });
  lock.unlock();
  server_.reset();
}

std::string TutorStandIn::base_url() const {
  // The URL always ends with a slash.
  return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

void TutorStandIn::hold_handshakes(bool hold) {
  std::lock_guard lock(mutex_);
  // Setting false wakes the held handshakes, each of which then reads the current reply.
  hold_ = hold;
  changed_.notify_all();
}

int TutorStandIn::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void TutorStandIn::answer_handshakes_with(HandshakeReply reply) {
  std::lock_guard lock(mutex_);
  // Applies to handshakes that read the reply after this call; an empty function goes back to the
  // refusal check and accept.
  reply_ = std::move(reply);
}

std::vector<TutorHandshake> TutorStandIn::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::vector<std::string> TutorStandIn::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::vector<std::string> TutorStandIn::pongs() const {
  std::lock_guard lock(mutex_);
  return pongs_;
}

std::vector<TutorCloseFrame> TutorStandIn::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

int TutorStandIn::sessions_ended() const {
  std::lock_guard lock(mutex_);
  return sessions_ended_;
}

}  // namespace quarvel::fake
