// The preview frames as the page and a browser frame see them: the two commands through the
// dispatch, and the loopback server over raw sockets, byte for byte. The frames' hour and the
// session's age run on the test's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <regex>
#include <thread>

#include "auth/reset_session.hpp"
#include "common/owned_fd.hpp"
#include "main/shell_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The Content-Security-Policy expected byte for byte in every reply. Its img-src names the same
// origin the fixture puts in QUARVEL_MEDIA_ORIGIN, so the two change together.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: "
    "https://media.example.test; font-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; sandbox allow-scripts";

// Builds the exact response head expected for a status and a body length. Header order and the
// closing blank line are compared byte for byte. length is the body's byte count, not its
// character count.
std::string head(const std::string& status, std::size_t length) {
  return "HTTP/1.1 " + status +
         "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(length) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Content-Security-Policy: " +
         kPolicy +
         "\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Connection: close\r\n"
         "\r\n";
}

// The reply for any request that names no live frame: a 404 whose body is 11 three-byte UTF-8
// characters, hence the length of 33.
const std::string kClosed = head("404 Not Found", 33) + "预览已关闭，请重新打开";

// Opens a blocking TCP connection to the loopback port. A failed connect is recorded as a test
// failure, but the descriptor is still returned, so the caller's send or read fails in turn
// instead of aborting here.
OwnedFd connect_to(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// Everything the server writes until it closes, waiting a bounded time.
std::string read_to_end(int fd) {
  std::string bytes;
  // An overall deadline of 10 s. Each poll waits at most 100 ms so the deadline is rechecked, and
  // a poll timeout or error (a result of 0 or less) just loops.
  const auto until = std::chrono::steady_clock::now() + 10s;
  char buffer[8192];
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    // recv returning 0 is the server's close, the normal end. A negative result also ends the
    // read, with whatever had arrived.
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ADD_FAILURE() << "the server did not close the connection";
  return bytes;
}

std::string round_trip(std::uint16_t port, const std::string& request) {
  OwnedFd fd = connect_to(port);
  // MSG_NOSIGNAL turns a write to a connection the server already closed into an error result
  // instead of a SIGPIPE that ends the process.
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return read_to_end(fd.get());
}

class PreviewFrames : public test::ShellTest {
 protected:
  // Each test starts signed in as the same user. access_id_ is the session every command below
  // sends unless a test passes another.
  PreviewFrames() { access_id_ = test::sign_in(auth(), "u1"); }

  AuthState& auth() { return *account_.auth; }

  // The frame's address, or the error text as "error: ...".
  std::string frame(const std::string& html, const std::string& access_id) {
    auto outcome = call("workspace_frame", Json{{"accessId", access_id}, {"html", html}});
    // A resolved string is the frame's URL. Anything else falls through to the rejection, whose
    // JSON value is dumped, so a text error appears quoted, as error: "...".
    if (auto answer = test::resolved_json(outcome); answer && answer->is_string()) return answer->get<std::string>();
    auto error = test::rejected_value(outcome);
    return "error: " + (error ? error->dump() : std::string("no answer"));
  }
  std::string frame(const std::string& html) { return frame(html, access_id_); }

  // Returns the resolved value, which is null when the release resolved with nothing. A rejection
  // becomes the string "not resolved", which makes the callers' is_null checks fail.
  Json release(const std::string& url) {
    return test::resolved_json(call("workspace_release_frame", Json{{"accessId", access_id_}, {"url", url}}))
        .value_or(Json("not resolved"));
  }

  // The address split into port and token.
  static std::pair<std::uint16_t, std::string> parts(const std::string& url) {
    std::smatch match;
    // The URL must be exactly http, the loopback address, a decimal port and a lowercase version-4
    // UUID as the only path segment. Anything else is a test failure and yields port 0 with an
    // empty token, which the callers' ASSERT_FALSE(token.empty()) stops on.
    static const std::regex form(
        R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}))");
    if (!std::regex_match(url, match, form)) {
      ADD_FAILURE() << "not a frame address: " << url;
      return {0, ""};
    }
    return {static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
  }

  // A minimal well-formed request whose Host header names the loopback address with the frame's
  // own port, the only host the server accepts.
  static std::string get(std::uint16_t port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  }

  // The session is confirmed again, as a renewal would, so only the frame's own age counts.
  void renew() { ASSERT_EQ(test::sign_in(auth(), "u1"), access_id_); }

  // Member initialisers run before the constructor body, so this variable is already set when the
  // fixture signs in and for every frame made afterwards.
  test::ScopedEnv media_{"QUARVEL_MEDIA_ORIGIN", "https://media.example.test"};
  std::string access_id_;
};

TEST_F(PreviewFrames, ServesTheDocumentWithTheFixedHeadBytes) {
  const std::string html = "<!doctype html><p>你好</p>";
  const std::string url = frame(html);
  const auto [port, token] = parts(url);
  ASSERT_FALSE(token.empty());
  // The body holds two three-byte characters, so html.size() counts bytes, as Content-Length must.
  // The second request shows that a doubled leading slash still reaches the frame.
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", html.size()) + html);
  EXPECT_EQ(round_trip(port, get(port, "//" + token)), head("200 OK", html.size()) + html);
}

TEST_F(PreviewFrames, AnythingButAPlainGetOfTheTokenGets404) {
  const auto [port, token] = parts(frame("<p>x</p>"));
  ASSERT_FALSE(token.empty());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each case opens its own connection and must receive exactly kClosed, the same bytes an unknown
  // token gets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"query after the token", get(port, "/" + token + "?a=1")},
      {"trailing slash", get(port, "/" + token + "/")},
      {"HEAD", "HEAD /" + token + " HTTP/1.1\r\n" + host + "\r\n"},
      {"POST", "POST /" + token + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {"four words", "GET /" + token + " HTTP/1.1 extra\r\n" + host + "\r\n"},
      {"two words", "GET /" + token + "\r\n" + host + "\r\n"},
      {"lower-case get", "get /" + token + " HTTP/1.1\r\n" + host + "\r\n"},
      {"unknown token", get(port, "/00000000-0000-4000-8000-000000000000")},
      {"upper-case token", get(
                               port, "/" +
                                         [&] {
                                           // Tokens are matched case-sensitively: the uppercased
                                           // hex of a live token is refused.
                                           std::string upper = token;
                                           for (char& c : upper)
                                             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                           return upper;
                                         }())},
      {"nothing", ""},
      {"another host", "GET /" + token + " HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n"},
      {"localhost", "GET /" + token + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"},
      {"another port", "GET /" + token + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
      {"no host", "GET /" + token + " HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET /" + token + " HTTP/1.1\r\n" + host + "Host: rebound.example\r\n\r\n"},
      {"encoded dot segment", get(port, "/%2e%2E/" + token)},
      {"encoded slash", get(port, "/%2F" + token)},
      {"encoded backslash", get(port, "/%5c" + token)},
  };
  // Percent-encoded dots, slashes and backslashes before the token are not decoded into a path
  // that reaches it.
  for (const auto& [name, request] : cases) {
    EXPECT_EQ(round_trip(port, request), kClosed) << name;
  }
  // The frame itself is still there.
  EXPECT_EQ(round_trip(port, "GET /" + token + " HTTP/1.1\r\nhost:\t127.0.0.1:" + std::to_string(port) + " \r\n\r\n"),
            head("200 OK", 8) + "<p>x</p>");
}

TEST_F(PreviewFrames, SixteenFramesThenTheRefusalUntilOneIsReleased) {
  std::vector<std::string> urls;
  // Sixteen live frames per session is the limit, and the seventeenth is refused with the text
  // below.
  for (int i = 0; i < 16; ++i) urls.push_back(frame("<p>" + std::to_string(i) + "</p>"));
  for (const auto& url : urls) ASSERT_FALSE(url.starts_with("error")) << url;
  EXPECT_EQ(frame("<p>17</p>"), "error: \"请关闭部分互动后重试\"");

  const auto [port, token] = parts(urls[3]);
  // Neither another port nor a trailing "/" names the frame.
  EXPECT_TRUE(release("http://127.0.0.1:" + std::to_string(port + 1) + "/" + token).is_null());
  EXPECT_TRUE(release(urls[3] + "/").is_null());
  // https is refused too. All three wrong releases resolve to null just like a real one, so only
  // the unchanged refusal on the next line proves nothing was freed.
  EXPECT_TRUE(release("https://127.0.0.1:" + std::to_string(port) + "/" + token).is_null());
  EXPECT_EQ(frame("<p>17</p>"), "error: \"请关闭部分互动后重试\"");

  // The exact URL frees the slot: the token now gets the closed page and a new frame fits.
  // Releasing it again still resolves to null.
  EXPECT_TRUE(release(urls[3]).is_null());
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), kClosed);
  EXPECT_FALSE(frame("<p>17</p>").starts_with("error"));
  EXPECT_TRUE(release(urls[3]).is_null()) << "nothing left to release is fine";
}

TEST_F(PreviewFrames, AFrameLivesUntilItsHourIsUp) {
  const auto [port, token] = parts(frame("<p>hour</p>"));
  ASSERT_FALSE(token.empty());
  // An age of 3599 s still serves and 3600 s does not, so the frame ends when its full hour has
  // passed.
  clock_.advance(3599s);
  renew();
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", 11) + "<p>hour</p>");
  clock_.advance(1s);
  renew();
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), kClosed);

  // It stays registered until the next registration drops it, and then makes room.
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(frame("<p>n</p>").starts_with("error"));
  EXPECT_FALSE(frame("<p>16th</p>").starts_with("error")) << "the expired frame was not dropped";
}

TEST_F(PreviewFrames, AFrameOfAnEndedSessionIsClosedAtOnceAndPurgedByTheNextSession) {
  std::vector<std::string> urls;
  // Fills all 16 slots, so the new session's 16 frames below fit only if these are purged.
  for (int i = 0; i < 16; ++i) urls.push_back(frame("<p>old</p>"));
  const auto [port, token] = parts(urls[0]);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", 10) + "<p>old</p>");

  // Ending the session stops its frames from serving at once, and its old access id is refused for
  // new frames.
  reset_session(auth());
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), kClosed);
  EXPECT_EQ(frame("<p>new</p>"), "error: \"AUTH_REQUIRED: 请先登录Quarvel\"");

  const std::string new_access_id = test::sign_in(auth(), "u1");
  // A new sign-in yields a different access id. Its 16 frames fit only if the old session's 16 are
  // gone, and the 17th is refused again.
  ASSERT_NE(new_access_id, access_id_);
  for (int i = 0; i < 16; ++i) {
    ASSERT_FALSE(frame("<p>new</p>", new_access_id).starts_with("error")) << "the old frames were not purged";
  }
  EXPECT_EQ(frame("<p>new</p>", new_access_id), "error: \"请关闭部分互动后重试\"");
}

TEST_F(PreviewFrames, AStaleSessionClosesItsFramesUntilItIsRenewed) {
  const auto [port, token] = parts(frame("<p>s</p>"));
  // After 300 s without a renewal the session is stale and its frame answers with the closed page.
  // The frame is not removed: the renewal makes the same token serve again.
  clock_.advance(300s);
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), kClosed);
  renew();
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", 8) + "<p>s</p>");
}

TEST_F(PreviewFrames, TheCommandsCheckTheSessionAndTheDocumentSize) {
  // An access id that was never signed in is refused by both commands with the same sign-in text.
  EXPECT_EQ(frame("<p>x</p>", "someone-else"), "error: \"AUTH_REQUIRED: 请先登录Quarvel\"");
  auto release_other = test::rejected_value(
      call("workspace_release_frame", Json{{"accessId", "someone-else"}, {"url", "http://127.0.0.1:1/x"}}));
  ASSERT_TRUE(release_other.has_value());
  EXPECT_EQ(*release_other, "AUTH_REQUIRED: 请先登录Quarvel");
  // Before the first frame there is no server: a release names nothing.
  EXPECT_TRUE(release("http://127.0.0.1:1/x").is_null());

  // The size limit is 2,097,152 bytes (2 MiB): one byte more is refused, and exactly that many is
  // served whole.
  EXPECT_EQ(frame(std::string(2'097'153, 'a')), "error: \"互动内容超过 2 MiB\"");
  const std::string largest(2'097'152, 'a');
  const auto [port, token] = parts(frame(largest));
  ASSERT_FALSE(token.empty());
  const std::string reply = round_trip(port, get(port, "/" + token));
  // EXPECT_TRUE on the comparison, instead of EXPECT_EQ, keeps a failure message to the first 200
  // bytes rather than printing two 2 MiB strings.
  EXPECT_TRUE(reply == head("200 OK", largest.size()) + largest) << reply.substr(0, 200);
}

TEST_F(PreviewFrames, ASilentClientHoldsTheServerOnlyUntilItsReceiveTimeOut) {
  const auto [port, token] = parts(frame("<p>next</p>"));
  // This connection is made first and never writes anything, while the server takes one client at
  // a time.
  OwnedFd silent = connect_to(port);
  // Answered once its 2 s are up, with the 404 of an empty request; then the next client.
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", 11) + "<p>next</p>");
  // The silent connection still gets the closed page, as an empty request would.
  EXPECT_EQ(read_to_end(silent.get()), kClosed);
}

TEST_F(PreviewFrames, ALongRequestIsAnsweredFromItsFirstRead) {
  const auto [port, token] = parts(frame("<p>long</p>"));
  std::string request = get(port, "/" + token);
  // The padding goes before the closing blank line, after the Host line, so the request line and
  // Host come first however long the rest is.
  request.insert(request.size() - 2, "X-Padding: " + std::string(6000, 'p') + "\r\n");
  EXPECT_EQ(round_trip(port, request), head("200 OK", 11) + "<p>long</p>");
}

TEST_F(PreviewFrames, AHeadSplitOverTwoSegmentsIsReadToItsEnd) {
  const auto [port, token] = parts(frame("<p>split</p>"));
  OwnedFd fd = connect_to(port);
  const int one = 1;
  // TCP_NODELAY and the 100 ms pause make the request line leave in its own segment. The server's
  // first read then has no Host, and it must keep reading to the blank line.
  ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
  const std::string line = "GET /" + token + " HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  // The request line goes out in a segment of its own; the Host line comes later.
  std::this_thread::sleep_for(100ms);
  const std::string rest = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(read_to_end(fd.get()), head("200 OK", 12) + "<p>split</p>");
}

// A client that sends its request a byte at a time, or reads the answer a little at a
// time, would hold the one-at-a-time server for as long as it kept going: the 2 s and
// 3 s bound the whole request and the whole answer. Each slow client here would go on for
// a minute; another client is answered meanwhile.
TEST_F(PreviewFrames, ATricklingClientHoldsTheServerOnlyForItsLimits) {
  const auto [port, token] = parts(frame("<p>next</p>"));
  // A 2 MiB frame whose reply cannot all fit in the sipping client's small receive buffer.
  const std::string large(2 * 1024 * 1024, 'x');
  const auto [large_port, large_token] = parts(frame(large));
  std::atomic<bool> stop{false};

  OwnedFd trickling = connect_to(port);
  std::thread writer([&, fd = trickling.get(), request = get(port, "/" + token)] {
    // The request without its closing blank line, followed by 600 filler bytes. At one byte per
    // 100 ms the filler alone would take 60 s, far beyond the 2 s request limit.
    const std::string endless = request.substr(0, request.size() - 2) + std::string(60 * 10, 'h');
    for (std::size_t i = 0; i < endless.size() && !stop; ++i) {
      pollfd answered{fd, POLLIN, 0};
      if (::poll(&answered, 1, 0) != 0) return;  // the server has answered, or closed
      if (::send(fd, &endless[i], 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", 11) + "<p>next</p>");
  // The head never ended, so once its 2 s are up the server answers what it had with the closed
  // page.
  EXPECT_EQ(read_to_end(trickling.get()), kClosed) << "answered from what came within its 2 s";

  OwnedFd sipping(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  // A 4096-byte receive buffer, set before connect, keeps the kernel from absorbing the 2 MiB
  // answer. The server's sends then have to wait on this client's reads.
  ASSERT_EQ(::setsockopt(sipping.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(large_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sipping.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = get(large_port, "/" + large_token);
  ASSERT_EQ(::send(sipping.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::thread reader([&, fd = sipping.get()] {
    char bytes[512];
    while (!stop) {
      // Reads 512 bytes every 20 ms, about 25 KB/s, so 2 MiB would take over a minute. The loop
      // stops when the server closes (recv returns 0) or when stop is set.
      if (::recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  // This client is answered while the sipping reply is still far from done, which shows the server
  // gave up on it at its 3 s limit.
  EXPECT_EQ(round_trip(port, get(port, "/" + token)), head("200 OK", 11) + "<p>next</p>");
  // stop ends both helper loops so the joins return. The writer may already have returned once its
  // poll saw the closed page.
  stop = true;
  writer.join();
  reader.join();
}

}  // namespace
}  // namespace quarvel
