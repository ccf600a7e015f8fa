// The only file of the core that uses Boost.Asio and Boost.Beast: they compile slowly.
//
// A private io_context, run by the connection's own thread, drives every operation of the
// websocket: the blocking calls could neither wait on the socket and the mailbox at once nor
// be cut short by the close signal or a time limit.
#include "tutor/tutor_connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/race.hpp"

namespace quarvel {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kConnectTimedOut = "导师连接超时，请重试";
constexpr std::string_view kConnectFailed = "无法连接导师，请重新打开练习";
constexpr std::string_view kPageClosed = "练习页面已关闭";
constexpr std::string_view kSendFailed = "导师连接中断";
constexpr std::string_view kReceiveFailed = "导师连接中断，请重新打开练习";

using Endpoints = std::vector<tcp::endpoint>;

// Name resolution blocks inside the C library where nothing can cut it short: it runs on
// the blocking pool, raced against the close signal and the time limit.
Result<Endpoints> resolve(const std::string& host, const std::string& port) {
  net::io_context context;
  tcp::resolver resolver(context);
  error_code ec;
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return fail("no address");
  return endpoints;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool was_offered(std::string_view chosen, std::string_view offered) {
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    if (trim_blanks(offered.substr(0, comma)) == chosen) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

// The client's own checks of the server's answer (RFC 6455 4.1): a subprotocol or an
// extension the client did not offer fails the connection. Beast checks the status, the
// Upgrade and Connection fields and the accept key itself.
bool accepts_response(const websocket::response_type& response, std::string_view offered_protocols) {
  for (const auto& field : response) {
    if (field.name() == http::field::sec_websocket_extensions && !trim_blanks(field.value()).empty()) return false;
  }
  auto [first, last] = response.equal_range(http::field::sec_websocket_protocol);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  const std::string_view chosen = trim_blanks(first->value());
  return !chosen.empty() && chosen.find(',') == std::string_view::npos && was_offered(chosen, offered_protocols);
}

// Where the client's own byte stream stands: between frames, or inside a frame's head or
// payload (RFC 6455 5.2; the client masks every frame).
class OutgoingFrames {
 public:
  bool at_frame_start() const { return head_size_ == 0 && payload_left_ == 0; }

  template <class Buffers>
  void advance(const Buffers& buffers, std::size_t written) {
    for (auto it = net::buffer_sequence_begin(buffers); written > 0 && it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer piece = *it;
      const auto* bytes = static_cast<const unsigned char*>(piece.data());
      const std::size_t count = std::min(written, piece.size());
      for (std::size_t i = 0; i < count;) i += take(bytes + i, count - i);
      written -= count;
    }
  }

 private:
  // Takes bytes of one head or payload; how many.
  std::size_t take(const unsigned char* bytes, std::size_t count) {
    if (payload_left_ > 0) {
      const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, count));
      payload_left_ -= taken;
      return taken;
    }
    head_[head_size_++] = *bytes;
    if (head_size_ >= 2 && head_size_ == full_head_size()) {
      payload_left_ = payload_length();
      head_size_ = 0;
    }
    return 1;
  }
  std::size_t full_head_size() const {
    const unsigned length = head_[1] & 0x7f;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
  }
  std::uint64_t payload_length() const {
    const unsigned length = head_[1] & 0x7f;
    if (length < 126) return length;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < (length == 126 ? 2u : 8u); ++i) value = (value << 8) | head_[2 + i];
    return value;
  }

  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
};

// Sits between the websocket and its transport and watches the frames the client writes
// once the opening handshake is over. Beast writes close frames on its own: in answer to
// the tutor's close, echoing its status, and when it fails the connection for a protocol
// fault, with a status (1002, 1009 ...), before it waits for a closing handshake that a
// silent tutor never completes. The core's close carries no status code, so while the
// session is closing a close frame goes out without one; while the session still counts
// the connection open, a close frame is Beast failing it, and that write fails instead:
// Beast's read then ends at once and the connection is dropped.
template <class Next>
class CloseFrameGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CloseFrameGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // From the end of the opening handshake on: `closing` says whether the session closes.
  void watch(std::function<bool()> closing) { closing_ = std::move(closing); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& sent) { write(sent, std::move(handler)); }, token, buffers);
  }

 private:
  static constexpr unsigned char kCloseOpcode = 0x8;
  static constexpr std::size_t kMaskedShortHead = 6;  // two bytes and the mask key

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler handler) {
    if (closing_ && frames_.at_frame_start()) {
      std::array<unsigned char, kMaskedShortHead> head{};
      const std::size_t have = net::buffer_copy(net::buffer(head), buffers);
      if (have >= 2 && (head[0] & 0x0f) == kCloseOpcode) {
        const std::size_t payload = head[1] & 0x7f;  // a close frame's is at most 125 bytes
        const std::size_t frame = kMaskedShortHead + payload;
        if (!closing_() || have < kMaskedShortHead || payload > 125 || net::buffer_size(buffers) < frame) {
          return net::post(next_.get_executor(), [handler = std::move(handler)]() mutable {
            std::move(handler)(net::error::connection_aborted, 0);
          });
        }
        return write_empty_close(head, frame, std::move(handler));
      }
    }
    next_.async_write_some(buffers, [this, buffers, handler = std::move(handler)](error_code ec,
                                                                                   std::size_t written) mutable {
      if (closing_) frames_.advance(buffers, written);
      std::move(handler)(ec, written);
    });
  }

  // The same close frame with its payload (status and reason) left out; the caller learns
  // that the whole frame went.
  template <class Handler>
  void write_empty_close(const std::array<unsigned char, kMaskedShortHead>& head, std::size_t frame, Handler handler) {
    empty_close_ = head;
    empty_close_[1] = 0x80;  // masked, no payload
    net::async_write(next_, net::buffer(empty_close_),
                     [frame, handler = std::move(handler)](error_code ec, std::size_t) mutable {
                       std::move(handler)(ec, ec ? 0 : frame);
                     });
  }

  Next next_;
  std::function<bool()> closing_;  // set once the handshake is over
  OutgoingFrames frames_;
  std::array<unsigned char, kMaskedShortHead> empty_close_{};
};

template <class Next>
void teardown(beast::role_type role, CloseFrameGuard<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseFrameGuard<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

template <class WebSocket>
class Session {
 public:
  static constexpr bool kSecure =
      !std::is_same_v<typename WebSocket::next_layer_type::next_layer_type, beast::tcp_stream>;

  Session(net::io_context& io, WebSocket& ws, const TutorRequest& request, const TutorLimits& limits,
          TutorMailbox& mailbox, const TutorConnectionHooks& hooks, SteadyClock::time_point connect_deadline)
      : io_(io),
        ws_(ws),
        request_(request),
        limits_(limits),
        mailbox_(mailbox),
        hooks_(hooks),
        connect_deadline_(connect_deadline),
        work_(net::make_work_guard(io)),
        connect_timer_(io),
        check_timer_(io),
        send_timer_(io),
        closing_timer_(io) {}

  Status run(const Endpoints& endpoints) {
    // The waker must never post to an io_context that is gone, however run() is left.
    struct ClearWaker {
      TutorMailbox& mailbox;
      ~ClearWaker() { mailbox.set_waker({}); }
    } clear_waker{mailbox_};
    mailbox_.set_waker([this] { net::post(io_, [this] { on_mailbox(); }); });
    net::post(io_, [this] { on_mailbox(); });  // a close signal that came before the waker
    connect_timer_.expires_at(connect_deadline_);
    connect_timer_.async_wait([this](error_code ec) {
      if (!ec && phase_ == Phase::connecting) finish(std::string(kConnectTimedOut));
    });
    beast::get_lowest_layer(ws_).async_connect(endpoints, [this](error_code ec, const tcp::endpoint&) {
      if (phase_ != Phase::connecting) return;
      if (ec) return finish(std::string(kConnectFailed));
      if constexpr (kSecure) {
        secure();
      } else {
        handshake();
      }
    });
    io_.run();
    if (result_) return fail(std::move(*result_));
    return {};
  }

 private:
  enum class Phase { connecting, open, closing, ended };

  void secure() {
    auto& tls = ws_.next_layer().next_layer();
    // Server name indication takes host names only, never address literals (RFC 6066 3).
    if (!is_ip_address(request_.host)) SSL_set_tlsext_host_name(tls.native_handle(), request_.host.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(request_.host));
    tls.async_handshake(ssl::stream_base::client, [this](error_code ec) {
      if (phase_ != Phase::connecting) return;
      if (ec) return finish(std::string(kConnectFailed));
      handshake();
    });
  }

  void handshake() {
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& head) {
      head.set(http::field::cookie, request_.cookie);
      head.set(http::field::origin, request_.origin);
      head.set(http::field::sec_websocket_protocol, request_.protocols);
    }));
    ws_.read_message_max(kMaxTutorMessageBytes);
    ws_.auto_fragment(false);  // each text goes as one frame
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    ws_.async_handshake(response_, request_.host_header, request_.target, [this](error_code ec) {
      if (phase_ != Phase::connecting) return;
      if (ec || !accepts_response(response_, request_.protocols)) return finish(std::string(kConnectFailed));
      connect_timer_.cancel();
      phase_ = Phase::open;
      ws_.next_layer().watch([this] { return phase_ == Phase::closing; });
      // Bounds the closing handshake Beast runs by itself after a close frame from the
      // tutor. (When Beast fails the connection, CloseFrameGuard ends it at once: Beast
      // sets no time limit on that handshake.)
      websocket::stream_base::timeout closing{};
      closing.handshake_timeout = limits_.closing;
      closing.idle_timeout = websocket::stream_base::none();
      closing.keep_alive_pings = false;
      ws_.set_option(closing);
      if (auto session = hooks_.check_session(); !session) return finish(session.error());
      if (!hooks_.report(nullptr)) return finish(std::string(kPageClosed));
      read_next();
      check_session_now();
      on_mailbox();  // texts queued while connecting
    });
  }

  void on_mailbox() {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return;
    if (mailbox_.close_signalled()) {
      if (phase_ == Phase::connecting) return finish(std::nullopt);  // abandoned: only "closed" follows
      return begin_close();
    }
    if (phase_ == Phase::open) send_next();
  }

  void check_session_now() {
    if (phase_ != Phase::open) return;
    // A session that ended closes the connection without an error.
    if (!hooks_.check_session()) return begin_close();
    check_timer_.expires_after(limits_.session_check);
    check_timer_.async_wait([this](error_code ec) {
      if (!ec) check_session_now();
    });
  }

  void send_next() {
    if (writing_ || phase_ != Phase::open) return;
    auto text = mailbox_.try_receive();
    if (!text) return;
    if (auto session = hooks_.check_session(); !session) return finish(session.error());
    outgoing_ = std::move(*text);
    writing_ = true;
    const unsigned serial = ++send_serial_;
    send_timer_.expires_after(limits_.send);
    send_timer_.async_wait([this, serial](error_code ec) {
      if (!ec && writing_ && serial == send_serial_ && phase_ == Phase::open) finish(std::string(kSendFailed));
    });
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_), [this](error_code ec, std::size_t) {
      writing_ = false;
      send_timer_.cancel();
      if (phase_ != Phase::open) return;
      if (ec) return finish(std::string(kSendFailed));
      send_next();
    });
  }

  void read_next() {
    ws_.async_read(incoming_, [this](error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(error_code ec) {
    if (phase_ == Phase::ended) return;
    if (phase_ == Phase::closing) {
      // Messages after a close are dropped; the end of the read is the end of the handshake.
      if (ec) return finish(std::nullopt);
      incoming_.consume(incoming_.size());
      return read_next();
    }
    if (ec == websocket::error::closed) return finish(std::nullopt);
    // Also the end of the stream without a close frame, mid-frame or not (RFC 6455 7.1.5:
    // an abnormal closure).
    if (ec) return finish(std::string(kReceiveFailed));
    if (auto session = hooks_.check_session(); !session) return finish(session.error());
    if (!ws_.got_text() || incoming_.size() > kMaxTutorMessageBytes) return finish(std::string(kReceiveFailed));
    std::string text = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    if (!hooks_.report(&text)) return finish(std::string(kPageClosed));
    read_next();
  }

  // Runs inside the read; Beast answers pings and close frames itself.
  void on_control(websocket::frame_type kind) {
    if (phase_ != Phase::open) return;
    if (auto session = hooks_.check_session(); !session) {
      net::post(io_, [this, text = session.error()] { finish(text); });
      return;
    }
    if (kind != websocket::frame_type::close) return;
    // The tutor closes: Beast answers, and the read ends once the handshake is over.
    phase_ = Phase::closing;
    check_timer_.cancel();
    arm_closing_limit();
  }

  void begin_close() {
    if (phase_ != Phase::open) return;
    phase_ = Phase::closing;
    check_timer_.cancel();
    arm_closing_limit();
    // No status code: the close frame has no payload.
    ws_.async_close(websocket::close_reason{}, [this](error_code ec) {
      if (ec) finish(std::nullopt);  // else the read sees the tutor's answer
    });
  }

  void arm_closing_limit() {
    closing_timer_.expires_after(limits_.closing);
    closing_timer_.async_wait([this](error_code ec) {
      if (!ec) finish(std::nullopt);
    });
  }

  // Ends the connection at once: every pending operation completes with an error and finds
  // the session ended.
  void finish(std::optional<std::string> error) {
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    result_ = std::move(error);
    connect_timer_.cancel();
    check_timer_.cancel();
    send_timer_.cancel();
    closing_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    work_.reset();
  }

  net::io_context& io_;
  WebSocket& ws_;
  const TutorRequest& request_;
  const TutorLimits& limits_;
  TutorMailbox& mailbox_;
  const TutorConnectionHooks& hooks_;
  const SteadyClock::time_point connect_deadline_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  net::steady_timer connect_timer_;
  net::steady_timer check_timer_;
  net::steady_timer send_timer_;
  net::steady_timer closing_timer_;
  websocket::response_type response_;
  beast::flat_buffer incoming_;
  std::string outgoing_;  // the text being written
  bool writing_ = false;
  unsigned send_serial_ = 0;
  Phase phase_ = Phase::connecting;
  std::optional<std::string> result_;  // the error text, once ended
};

Status run_resolved(const TutorRequest& request, const TutorLimits& limits, TutorMailbox& mailbox,
                    const TutorConnectionHooks& hooks, const Endpoints& endpoints, SteadyClock::time_point deadline) {
  net::io_context io(1);
  if (request.secure) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.set_default_verify_paths();
    websocket::stream<CloseFrameGuard<beast::ssl_stream<beast::tcp_stream>>> ws(io, tls);
    return Session(io, ws, request, limits, mailbox, hooks, deadline).run(endpoints);
  }
  websocket::stream<CloseFrameGuard<beast::tcp_stream>> ws(io);
  return Session(io, ws, request, limits, mailbox, hooks, deadline).run(endpoints);
}

}  // namespace

Status run_tutor_socket(const TutorRequest& request, const TutorLimits& limits, TutorMailbox& mailbox,
                        const TutorConnectionHooks& hooks) {
  struct StopReceiving {
    TutorMailbox& mailbox;
    ~StopReceiving() { mailbox.stop_receiving(); }
  } stop_receiving{mailbox};

  // Nothing may escape the task: its end must still be reported and its slot freed.
  try {
    const auto deadline = SteadyClock::now() + limits.connect;
    // The mailbox outlives this task; were its close source gone, the socket is closed.
    auto resolved = race_blocking(mailbox.close_token(), deadline, ClosedCancel::counts_as_cancel,
                                  [host = request.host, port = request.port] { return resolve(host, port); });
    if (resolved.outcome == RaceOutcome::cancelled) return {};
    if (resolved.outcome == RaceOutcome::deadline_passed) return fail(std::string(kConnectTimedOut));
    if (!*resolved.value) return fail(std::string(kConnectFailed));
    return run_resolved(request, limits, mailbox, hooks, **resolved.value, deadline);
  } catch (...) {
    return fail(std::string(kReceiveFailed));
  }
}

}  // namespace quarvel
