/*
 * Runs HttpClient against a local httplib server on a free loopback port. The fixture's
 * constructor starts the server and its destructor stops it. The routes give ordinary replies and
 * redirects, bodies of a requested size, and servers that stall, drop the connection or stay
 * silent. The atomic release_ flag, set at teardown or by a test, ends the bounded waits of the
 * slow routes. The tests cover send, which returns a whole reply or streams it through the
 * on_headers and on_body_chunk callbacks, and open, which returns at the head and lets next() pull
 * the body. Errors carry a kind and whether the head was received.
 */
#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/raw_http_listener.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits in small steps until `done` or a few seconds passed, so no handler can hang a test.
void wait_bounded(const std::atomic<bool>& done) {
  // The 5 s bound lets a handler end even if release_ is never set.
  const auto until = Clock::now() + 5s;
  while (!done && Clock::now() < until) std::this_thread::sleep_for(5ms);
}

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    server_.set_keep_alive_timeout(1);
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      // Two Set-Cookie headers go out so the client can be checked to keep both, in order.
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "sessionId=abc; Path=/");
      res.set_content("hello body", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
      res.set_content("moved", "text/plain");
    });
    server_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // The echo joins method, body and X-Test with '|', so one string shows that all three
      // reached the server.
      res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    // The content type as it arrived, or "(none)".
    server_.Patch("/labelled", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "(none)",
                      "text/plain");
    });
    server_.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      // The body is n bytes of 'x', with n taken from the query string.
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "application/octet-stream");
    });
    // Sends part of the body, then nothing until the test ends.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        // The first call writes 8 bytes; the next waits for release_ or 5 s, then ends the body.
        if (offset == 0) return sink.write("part-one", 8);
        wait_bounded(release_);
        sink.done();
        return true;
      });
    });
    // Sends part of the body, then drops the connection.
    server_.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        // The first call writes 7 bytes, and every later call returns false, which ends the
        // provider before the body is complete.
        return offset == 0 && sink.write("partial", 7);
      });
    });
    // Sends nothing at all until the test ends.
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      // The request is counted before the wait, so a test can tell it has arrived and is being
      // held.
      ++silent_requests_;
      wait_bounded(release_);
      res.set_content("late", "text/plain");
    });
    // Binding to any free port avoids clashes, and url() builds each address from the chosen port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 5 s for the listener thread to start serving before any test sends.
    const auto until = Clock::now() + 5s;
    while (!server_.is_running() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  ~HttpClientTest() override {
    // release_ is set first so that stalled handlers return and stop() and the join can finish.
    release_ = true;
    server_.stop();
    listener_.join();
  }

  Url url(const std::string& path) const { return Url::parse("http://127.0.0.1:" + std::to_string(port_) + path).value(); }

  HttpRequest get(const std::string& path) const { return HttpRequest("GET", url(path)); }

  static HttpClient client(HttpClientOptions options = {}) { return HttpClient::create(std::move(options)).value(); }

  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  std::atomic<bool> release_{false};
  std::atomic<int> silent_requests_{0};  // requests "/silent" has received
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  auto reply = client().send(get("/hello"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello body");
  EXPECT_EQ(reply->headers.get("content-type"), "text/plain");
  // Header lookups ignore case: both "content-type" and "CONTENT-LENGTH" match.
  EXPECT_EQ(reply->headers.get("CONTENT-LENGTH"), "10");
  const std::vector<std::string_view> cookies = reply->headers.get_all("set-cookie");
  // get_all keeps each Set-Cookie value separately, in the order received.
  EXPECT_EQ(cookies, (std::vector<std::string_view>{"a=1", "sessionId=abc; Path=/"}));

  HttpRequest post("POST", url("/echo"));
  post.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto posted = client().send(post);
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"(POST|{"a":1}|yes)");

  auto missing = client().send(get("/nowhere"));
  ASSERT_TRUE(missing.has_value());
  // A 404 is a reply, not an error.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, ABodyCarriesOnlyTheContentTypeTheCallerGave) {
  HttpRequest unlabelled("PATCH", url("/labelled"));
  unlabelled.body = "a=1";
  auto bare = client().send(unlabelled);
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  // With no Content-Type header given, the body goes out unlabelled, which the server echoes as
  // (none).
  EXPECT_EQ(bare->body, "(none)");

  HttpRequest empty("PATCH", url("/labelled"));
  // An empty body likewise carries no content type.
  EXPECT_EQ(client().send(empty).value().body, "(none)");

  HttpRequest labelled("PATCH", url("/labelled"));
  labelled.headers = {{"content-type", "text/csv"}};
  labelled.body = "a,b";
  // A lower-case header name from the caller still sets the content type.
  EXPECT_EQ(client().send(labelled).value().body, "text/csv");
}

TEST_F(HttpClientTest, RedirectsAreRepliesUnlessFollowingIsOn) {
  auto plain = client().send(get("/redirect"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // By default the 302 comes back as the reply, with its Location header.
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.get("location"), "/hello");

  HttpClientOptions follow;
  follow.follow_redirects = true;
  int seen_status = 0;
  auto request = get("/redirect");
  request.on_headers = [&](int status, const HttpHeaders&) {
    seen_status = status;
    return true;
  };
  auto followed = client(follow).send(request);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  // on_headers sees only the final 200, not the 302 before it.
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(followed->body, "hello body");
}

TEST_F(HttpClientTest, SendsTheProgramUserAgentReplacingAnEarlierOne) {
  HttpClientOptions options;
  options.user_agent = "Other/1.0";
  EXPECT_EQ(client(options).send(get("/agent")).value().body, "Other/1.0");
  // with_derudav_user_agent replaces the caller's agent with the program's own.
  options = with_derudav_user_agent(options);
  EXPECT_EQ(options.user_agent, "QuarvelDerudav/0.6.10");
  EXPECT_EQ(client(options).send(get("/agent")).value().body, "QuarvelDerudav/0.6.10");
}

TEST_F(HttpClientTest, BodyCapAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  HttpClientOptions capped;
  capped.max_body_bytes = 1000;
  auto fits = client(capped).send(get("/bytes?n=1000"));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  // A body of exactly max_body_bytes is accepted.
  EXPECT_EQ(fits->body.size(), 1000u);

  auto over = client(capped).send(get("/bytes?n=1001"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, HttpErrorKind::body_too_large);
  // One byte over fails, and the error records that the head had already arrived.
  EXPECT_TRUE(over.error().head_received);

  // A request's own cap replaces the client's, and streamed bodies are capped too.
  std::size_t streamed = 0;
  auto request = get("/bytes?n=300000");
  request.max_body_bytes = 200000;
  request.on_body_chunk = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto streamed_over = client(capped).send(request);
  ASSERT_FALSE(streamed_over.has_value());
  EXPECT_EQ(streamed_over.error().kind, HttpErrorKind::body_too_large);
  // More than the client's 1000 bytes were streamed, so the request's 200000 cap was the one in
  // force, and the call stopped before more than 200000 bytes reached the callback.
  EXPECT_GT(streamed, 1000u);
  EXPECT_LE(streamed, 200000u);
}

TEST_F(HttpClientTest, CallbacksSeeTheHeadFirstAndCanStopTheCall) {
  std::string events;
  std::string body;
  auto request = get("/bytes?n=100000");
  request.on_headers = [&](int status, const HttpHeaders& headers) {
    events += "head " + std::to_string(status) + " " + std::string(headers.get("content-length").value_or("?")) + ";";
    return true;
  };
  request.on_body_chunk = [&](std::string_view chunk) {
    // "chunks" is added once, right after the head entry, and later chunks only append to body.
    if (events.empty() || events.back() == ';') events += "chunks";
    body.append(chunk);
    return true;
  };
  auto streamed = client().send(request);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(events, "head 200 100000;chunks");
  EXPECT_EQ(body.size(), 100000u);
  // A streamed body goes to the callback only, so the reply's own body stays empty.
  EXPECT_TRUE(streamed->body.empty());

  auto refuse_head = get("/hello");
  refuse_head.on_headers = [](int, const HttpHeaders&) { return false; };
  auto by_head = client().send(refuse_head);
  ASSERT_FALSE(by_head.has_value());
  // Returning false from on_headers ends the call with stopped_by_callback.
  EXPECT_EQ(by_head.error().kind, HttpErrorKind::stopped_by_callback);

  auto refuse_chunk = get("/hello");
  refuse_chunk.on_body_chunk = [](std::string_view) { return false; };
  auto by_chunk = client().send(refuse_chunk);
  ASSERT_FALSE(by_chunk.has_value());
  EXPECT_EQ(by_chunk.error().kind, HttpErrorKind::stopped_by_callback);
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsTheCallPromptly) {
  // "/silent" never answers; "/stall" sends part of the body, then nothing.
  for (const std::string path : {"/silent", "/stall"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    std::promise<void> first_chunk;
    std::atomic<bool> saw_chunk{false};
    auto request = get(path);
    request.on_body_chunk = [&](std::string_view) {
      // exchange lets set_value run only once, since a second set_value on a std::promise throws.
      if (!saw_chunk.exchange(true)) first_chunk.set_value();
      return true;
    };
    auto call = std::async(std::launch::async, [&] { return client().send(request, stop.get_token()); });
    // The cancel lands while the call waits on the server, not before it began.
    if (path == "/stall") {
      // For /stall, the first chunk arriving shows that the head came and the call is waiting
      // mid-body.
      ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);
    } else {
      // For /silent, the server counting the request shows the call is waiting for an answer.
      ASSERT_TRUE(test::eventually([&] { return silent_requests_.load() == 1; }));
    }
    stop.request_stop();
    // Long before the request's own 30 s time-out.
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    auto reply = call.get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpErrorKind::cancelled);
    // head_received tells the two apart: /stall sent its head, /silent sent nothing.
    EXPECT_EQ(reply.error().head_received, path == "/stall");
  }
}

TEST_F(HttpClientTest, WholeCallTimeOutFromClientOrRequest) {
  HttpClientOptions short_default;
  short_default.request_timeout = 300ms;
  HttpClientOptions long_default;
  long_default.request_timeout = 10s;
  // The 300 ms limit comes either from the client's default or from the request's own timeout,
  // which overrides a 10 s default.
  const std::pair<HttpClientOptions, std::optional<std::chrono::milliseconds>> cases[] = {
      {short_default, std::nullopt},
      {long_default, 300ms},
  };
  for (const auto& [options, own_timeout] : cases) {
    for (const std::string path : {"/silent", "/stall"}) {
      SCOPED_TRACE(path);
      auto request = get(path);
      request.timeout = own_timeout;
      const auto started = Clock::now();
      auto reply = client(options).send(request);
      const auto took = Clock::now() - started;
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind, HttpErrorKind::timed_out);
      EXPECT_EQ(reply.error().head_received, path == "/stall");
      // Each call lasts about 300 ms: at least 290 ms and well under 2 s.
      EXPECT_GE(took, 290ms);
      EXPECT_LT(took, 2s);
    }
  }
}

TEST_F(HttpClientTest, ClosedPortIsAConnectFailure) {
  // Binding to port 0 lets the system pick a free port, and closing the socket without listening
  // leaves a port where nobody accepts.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);  // bound but never listening, now closed: nobody accepts on this port

  HttpClientOptions options;
  options.connect_timeout = 2s;
  auto reply = client(options).send(
      HttpRequest("GET", Url::parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/").value()));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::connect_failed) << reply.error().message;
  EXPECT_FALSE(reply.error().head_received);
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldInjectLinesAndOtherSchemes) {
  auto injected = get("/hello");
  // A CR LF inside a header value would start a new header line, so the request is refused before
  // sending.
  injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  auto refused = client().send(injected);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::other);

  auto bad_name = get("/hello");
  bad_name.headers = {{"Bad Name", "1"}};
  EXPECT_FALSE(client().send(bad_name).has_value());
  // A method containing a space is refused too.
  EXPECT_FALSE(client().send(HttpRequest("GET /x", url("/hello"))).has_value());

  // An ftp URL is refused with kind other.
  auto file = client().send(HttpRequest("GET", Url::parse("ftp://127.0.0.1:1/x").value()));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, HttpErrorKind::other);
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  // One const client is shared by 8 threads making 10 requests each, and all 80 must succeed.
  const HttpClient shared = client();
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto reply = shared.send(get("/hello"));
          if (reply && reply->status == 200 && reply->body == "hello body") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, 80);
}

TEST_F(HttpClientTest, OpenReturnsAtTheHeadAndTheBodyIsPulled) {
  auto stream = client().open(get("/stall"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  // open returns once the head is in, while /stall still holds back the rest of the body.
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->headers().get("content-type"), "text/plain");
  auto first = stream->next();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "part-one");
  // Setting release_ lets the handler finish the body.
  release_ = true;
  std::string rest;
  for (;;) {
    auto piece = stream->next();
    ASSERT_TRUE(piece.has_value()) << piece.error().message;
    if (!*piece) break;
    rest += **piece;
  }
  // Nothing follows part-one, and the end arrives as an empty optional.
  EXPECT_EQ(rest, "");
  auto after = stream->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "the end is reported again";

  // A whole body, the redirect as an ordinary answer, and the body cap.
  auto hello = client().open(get("/hello"));
  ASSERT_TRUE(hello.has_value());
  std::string body;
  // An error ends the loop through the while condition, and an empty optional means the body is
  // complete.
  while (auto piece = hello->next()) {
    if (!*piece) break;
    body += **piece;
  }
  EXPECT_EQ(body, "hello body");
  auto moved = client().open(get("/redirect"));
  ASSERT_TRUE(moved.has_value());
  // open does not follow the redirect by default, so 302 is the stream's status.
  EXPECT_EQ(moved->status(), 302);
  auto capped_request = get("/bytes?n=300000");
  capped_request.max_body_bytes = 200000;
  auto capped = client().open(capped_request);
  ASSERT_TRUE(capped.has_value());
  std::expected<std::optional<std::string_view>, HttpError> piece;
  std::size_t received = 0;
  while ((piece = capped->next()) && *piece) received += (*piece)->size();
  // The loop ended on an error rather than on the end of the body, so the cap was hit mid-body.
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().kind, HttpErrorKind::body_too_large);
  EXPECT_LE(received, 200000u);
}

TEST_F(HttpClientTest, AStreamsWaitEndsWithStopOrDeadline) {
  auto stream = client().open(get("/stall"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE(stream->next().value().has_value());

  // No stop token, and a deadline 50 ms away: /stall sends nothing more, so the deadline ends the
  // wait.
  auto timed = stream->next({}, Clock::now() + 50ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, HttpErrorKind::timed_out);
  auto again = stream->next();
  ASSERT_FALSE(again.has_value()) << "a failed stream stays failed";

  auto second = client().open(get("/stall"));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->next().value().has_value());
  std::stop_source stop;
  // next() waits on another thread and must end with cancelled within 5 s once the stop is
  // requested.
  auto waiting = std::async(std::launch::async, [&] { return second->next(stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, HttpErrorKind::cancelled);

  std::stop_source before;
  before.request_stop();
  // A token already stopped makes open fail with cancelled.
  auto never = client().open(get("/hello"), before.get_token());
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().kind, HttpErrorKind::cancelled);
}

TEST_F(HttpClientTest, AStreamHandsOutWhatCameBeforeADroppedConnection) {
  auto stream = client().open(get("/dropped"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  std::string received;
  std::expected<std::optional<std::string_view>, HttpError> piece;
  while ((piece = stream->next()) && *piece) received += **piece;
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().kind, HttpErrorKind::other);
  EXPECT_TRUE(piece.error().head_received);
  // The 7 bytes sent before the drop are handed out before the error.
  EXPECT_EQ(received, "partial");
}

TEST_F(HttpClientTest, OpenReportsAnUnansweredRequest) {
  auto silent = get("/silent");
  silent.timeout = 100ms;
  auto stream = client().open(silent);
  ASSERT_FALSE(stream.has_value());
  // The request's 100 ms timeout ends open before any head arrives.
  EXPECT_EQ(stream.error().kind, HttpErrorKind::timed_out);
  EXPECT_FALSE(stream.error().head_received);
}

TEST_F(HttpClientTest, WithoutReuseEveryRequestGoesOutOnce) {
  // The second request that arrives is dropped without an answer. On a reused connection
  // libcurl would send it again, and the repeat would get the third answer.
  const std::string kept_open = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The scripted answers go to arriving requests in order, and the empty one stands for the
  // dropped answer.
  test::RawHttpListener raw(std::vector<std::string>{kept_open, "", kept_open});
  const auto target = Url::parse(raw.base_url() + "calls").value();
  HttpClientOptions options;
  // With reuse off, each request opens its own connection, so the failure is reported instead of
  // the request being sent again.
  options.reuse_connections = false;
  const HttpClient once = client(options);

  auto first = once.send(HttpRequest("POST", target));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, "ok");
  auto second = once.send(HttpRequest("POST", target));
  ASSERT_FALSE(second.has_value()) << "the dropped request was sent again";
  EXPECT_FALSE(second.error().head_received);
  // Exactly two requests reached the listener, so the failed one was not retried.
  EXPECT_EQ(raw.requests().size(), 2u);
}

}  // namespace
}  // namespace quarvel
