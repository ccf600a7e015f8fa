#pragma once
// Stand-in MCP servers: a loopback HTTP/1.1 server of its own (an HTTP library hides what the
// tests need: a connection closed without a word, exact header bytes) serving one MCP server
// per name at "/mcp/<name>", by the streamable HTTP transport of revision 2025-11-25:
//   - POST carries one JSON-RPC message; Accept must name application/json and
//     text/event-stream (else 406), the body be JSON (else 400);
//   - initialize opens a session: a fresh "Mcp-Session-Id" (1 to 512 visible ASCII bytes) and the
//     protocol version asked for when it knows it, else "2025-11-25";
//   - every later request must carry that id (400 without, 404 once the session has ended) and
//     "MCP-Protocol-Version" with the session's version (else 400);
//   - notifications and responses get 202 without a body; requests a JSON reply or, for an
//     event-stream server, a stream: a priming event (an id, empty data), a progress
//     notification and a ping request of the server, then the reply, the stream left open
//     until the client goes;
//   - DELETE ends the session (200); GET is 405; an Origin other than this server's own is 403.
// Tools: "echo" (the "text" argument back), "add" ("a" + "b", also as structuredContent) and
// any number of generated ones; tools/list pages them by the server's page size.
//
// Tests script single requests (McpScript): status, content type, headers, session id,
// version, result or raw body, event stream or JSON, messages ahead of the reply, body in
// pieces, a delay, a hold (up to 10 s), a connection dropped after some body bytes or right after the
// request was read, a redirect, the session's end. Every request is logged with what it got.
// Each connection has a thread of its own; stop() ends them all.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel::fake {

inline constexpr std::string_view kMcpPathPrefix = "/mcp/";

struct McpServerSpec {
  std::string name{};
  bool event_stream = false;  // requests are answered with event streams
  bool sessions = true;  // hands out session ids and asks for them; else neither
  std::size_t extra_tools = 0;  // generated tools after echo and add: "tool-001", ...
  std::size_t page_size = 0;  // tools per tools/list page; 0: all on one page
};

// The answer to one request, where it differs from the server's own. Unset members keep it.
struct McpScript {
  // What it answers: a JSON-RPC method ("initialize", "notifications/initialized",
  // "tools/list", "tools/call") or "DELETE". Scripts of one kind are used in order, once each.
  std::string on{};
  std::optional<int> status{};
  std::optional<std::string> content_type{};  // byte for byte; "" sends none
  std::vector<std::pair<std::string, std::string>> headers{};  // added byte for byte
  std::optional<std::string> session_id{};  // initialize: this id ("" sends none)
  std::optional<std::string> version{};  // initialize: the protocolVersion answered
  std::optional<nlohmann::json> result{};  // the JSON-RPC result
  std::optional<nlohmann::json> error{};  // a JSON-RPC error instead of the result
  std::optional<std::string> body{};  // the whole body, byte for byte
  std::optional<bool> event_stream{};  // this reply as a stream (true) or as JSON (false)
  std::optional<std::vector<nlohmann::json>> before{};  // a stream's messages ahead of the reply
  bool close_after_priming = false;  // a stream that ends after its priming event
  bool stream_ends = false;  // a stream that ends after the reply instead of staying open
  std::size_t piece_bytes = 0;  // body bytes per write; 0: all at once
  std::chrono::milliseconds delay{0};  // before the head (release_holds ends it)
  std::optional<std::size_t> hold_after_bytes{};  // then waits for release_holds
  std::optional<std::size_t> drop_after_bytes{};  // then closes the connection
  bool drop_after_reading = false;  // closes the connection without a word
  std::optional<std::string> redirect{};  // 307 with this Location
  bool expire = false;  // the session ends once this is answered
};

// One request as it arrived and the status it got (0: none, the connection was dropped).
struct McpSeenRequest {
  std::string server;
  std::string method;  // HTTP
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::string rpc_method;  // the JSON-RPC method, "" for none
  int status = 0;
  std::size_t connection = 0;  // which connection it came on: 1 for the first accepted, ...

  // The first value of a header (name in lower case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One JSON-RPC reply: {"jsonrpc":"2.0","id":id,"result":result} as text.
std::string jsonrpc_result_text(const nlohmann::json& id, const nlohmann::json& result);

class McpStandIn {
 public:
  McpStandIn();
  ~McpStandIn();
  McpStandIn(const McpStandIn&) = delete;
  McpStandIn& operator=(const McpStandIn&) = delete;

  // Listens on 127.0.0.1 (port 0: one the system picks). False when it cannot.
  bool start(int port = 0);
  // Closes every connection and waits for their threads; ends every hold.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/mcp/NAME"
  std::string url(std::string_view name) const;

  void add_server(McpServerSpec spec);
  void script(std::string_view server, McpScript script);
  // Lets every answer held or delayed right now go on.
  void release_holds();
  // Answers waiting at a hold or a delay right now.
  int holding() const;
  // Sessions of the server still open.
  std::size_t open_sessions(std::string_view server) const;
  // Every request so far, or those of one server.
  std::vector<McpSeenRequest> requests() const;
  std::vector<McpSeenRequest> requests(std::string_view server) const;

 private:
  struct Server;
  struct Answer;
  class Connection;

  void accept_loop();
  void serve(int fd, std::size_t connection);
  // Reads one request; false when the connection ended first.
  bool read_request(int fd, std::string& pending, McpSeenRequest& seen);
  Answer answer(McpSeenRequest& seen);
  Answer answer_post(Server& server, const McpSeenRequest& seen, const nlohmann::json& message,
                     std::optional<McpScript> script);
  nlohmann::json rpc_result(Server& server, const nlohmann::json& request, nlohmann::json& error);
  std::optional<McpScript> take_script(Server& server, const std::string& on);
  // Waits until released, stopped or `limit` passes; false once stopping.
  bool wait(std::chrono::milliseconds limit);
  void record(McpSeenRequest seen);

  static constexpr std::chrono::seconds kHoldLimit{10};

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that wakes every poll at stop()
  int port_ = -1;
  std::thread accepting_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Server>, std::less<>> servers_;  // guarded by mutex_
  std::vector<McpSeenRequest> seen_;  // guarded by mutex_
  std::set<int> live_;                // guarded by mutex_: open connections
  int active_ = 0;                    // guarded by mutex_: connection threads running
  int holding_ = 0;                   // guarded by mutex_
  std::uint64_t releases_ = 0;        // guarded by mutex_: release_holds calls
  bool stopping_ = false;             // guarded by mutex_
  std::uint64_t events_ = 0;          // guarded by mutex_: event ids handed out
  std::size_t connections_ = 0;       // guarded by mutex_: connections accepted
};

}  // namespace quarvel::fake
