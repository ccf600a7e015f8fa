#pragma once
// Stand-in for the realtime tutor: a websocket server on 127.0.0.1 that serves
// "/api/language-tutor/realtime". cpp-httplib cannot serve websockets, so this is a server of
// its own; every other request goes byte for byte to a backend port (the other stand-ins, and
// the MCP stand-in for "/mcp/..."), so one address serves them all, as the real host does.
//
// The opening handshake must offer "tutor-v1, " and a 43-character ticket as subprotocols,
// carry a "sessionId=" Cookie and an Origin (scheme and host, no "/"); otherwise 403. The
// answer picks "tutor-v1". Then every text is echoed, except the texts that script the
// stand-in, JSON objects with a "standIn" key:
//   {"standIn":"text","bytes":N}      a text message of N bytes
//   {"standIn":"binary"}              a binary message
//   {"standIn":"ping","payload":P}    a ping (its pong is recorded)
//   {"standIn":"close"}               the closing handshake, status 1000
//   {"standIn":"dropMidFrame"}        part of a text frame, then the TCP connection closes
//   {"standIn":"raw","base64":B}      these bytes as they are (frames written by hand)
//   {"standIn":"stopReading"}         nothing more is read or written until stop()
// "thenSilent":true on a script: after it, nothing more is read or written until stop().
// With a TLS identity it speaks only wss. Each connection has a thread of its own; stop()
// ends them all.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel::fake {

inline constexpr std::string_view kTutorRealtimePath = "/api/language-tutor/realtime";

// One opening handshake as it arrived.
struct TutorHandshake {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order

  // The first value of a header (name in lower case), or "" when absent.
  std::string header(const std::string& name) const;
  int count(const std::string& name) const;
};

// A close frame received from the client: its status code (0 when it carried none).
struct TutorCloseFrame {
  int code = 0;
  std::string reason;
};

// A certificate chain and its private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct TutorStandInOptions {
  std::uint16_t port = 0;  // 0: a port the system picks
  // Requests other than the tutor's go here (plain only); none: they get 404.
  std::optional<std::uint16_t> backend_port{};
  // Requests under "/mcp/" go here instead (the MCP stand-in's port).
  std::optional<std::uint16_t> mcp_port{};
  // With an identity every connection starts with a TLS handshake: wss only.
  std::optional<TlsIdentity> tls{};
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string websocket_accept(std::string_view key);

class TutorStandIn {
 public:
  // Answers an opening handshake with these raw bytes instead, then closes.
  using HandshakeReply = std::function<std::string(const TutorHandshake&)>;

  TutorStandIn();
  ~TutorStandIn();
  TutorStandIn(const TutorStandIn&) = delete;
  TutorStandIn& operator=(const TutorStandIn&) = delete;

  // Listens on 127.0.0.1. False when the port could not be bound or the identity is unusable.
  bool start(const TutorStandInOptions& options = {});
  // Closes every connection and waits for their threads.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/", or "https://..." with TLS
  std::string base_url() const;

  // While on, opening handshakes are read and recorded but never answered.
  void hold_handshakes(bool hold);
  // Handshakes waiting unanswered right now.
  int held() const;
  // Replaces the usual answer to later handshakes; empty: the usual answer again.
  void answer_handshakes_with(HandshakeReply reply);

  std::vector<TutorHandshake> handshakes() const;
  std::vector<std::string> texts() const;  // every text received, scripts included, in order
  std::vector<std::string> pongs() const;  // payloads of the pongs received
  std::vector<TutorCloseFrame> closes() const;
  int sessions_ended() const;  // websocket sessions over, however they ended

 private:
  struct Server;
  friend struct Server;

  std::unique_ptr<Server> server_;
  int port_ = -1;
  bool secure_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;                  // guarded by mutex_
  int held_ = 0;                       // guarded by mutex_
  HandshakeReply reply_;               // guarded by mutex_
  std::vector<TutorHandshake> handshakes_;  // guarded by mutex_
  std::vector<std::string> texts_;     // guarded by mutex_
  std::vector<std::string> pongs_;     // guarded by mutex_
  std::vector<TutorCloseFrame> closes_;  // guarded by mutex_
  int sessions_ended_ = 0;             // guarded by mutex_
};

}  // namespace quarvel::fake
