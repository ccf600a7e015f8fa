// The tutor in the real program: the headless command host, its set-up step reading the
// service base from the environment, and the stand-ins on one loopback address, the tutor's
// websocket in front of the other services as the real host serves both.
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/service_registry.hpp"
#include "services/tutor_stand_in.hpp"
#include "support/command_host_client.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

const std::string kTicket = "Tk-0123456789_abcdefghijklmnopqrstuvwxyzABC";
const std::string kId = "3f1c2a9e-8b7d-4e6f-a5c4-0d9e8f7a6b5c";

class TutorHost : public ::testing::Test {
 protected:
  // Every service is registered and started on one loopback port, and the tutor server forwards to
  // that port; QUARVEL_SERVICE_BASE then points at the tutor's base, so the host's set-up step
  // sends both websocket and plain requests there.
  TutorHost() {
    fake::register_all_services(services_);
    if (!services_.start() || !tutor_.start({.backend_port = static_cast<std::uint16_t>(services_.port())})) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    // Held in a unique_ptr because the base URL is known only after the tutor has started.
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", tutor_.base_url());
  }
  ~TutorHost() override {
    // Stops in the reverse of start order, the forwarding tutor before the services it forwards
    // to.
    tutor_.stop();
    services_.stop();
  }

  // The types of a call's channel messages so far.
  static std::vector<std::string> types_of(const test::CommandHostClient& host, int id) {
    std::vector<std::string> types;
    // Each channel line wraps the event under "message"; "?" marks one without a type.
    for (const Json& line : host.channel_messages(id)) types.push_back(line["message"].value("type", "?"));
    return types;
  }

  fake::ServiceHost services_;
  fake::TutorStandIn tutor_;
  test::ScopedEnv web_origin_{"QUARVEL_WEB_ORIGIN", "https://web.example.test"};
  std::unique_ptr<test::ScopedEnv> base_;
};

TEST_F(TutorHost, ASessionOpensEchoesAndClosesThroughTheProgram) {
  test::CommandHostClient host;
  // The access id from sign_in's ok answer is needed by every tutor call that follows.
  auto status = host.answer(host.host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
  ASSERT_TRUE(status && status->contains("ok")) << status.value_or(Json());
  const std::string access_id = (*status)["ok"].value("accessId", "");

  const int open_id =
      host.call("tutor_open", Json{{"accessId", access_id}, {"id", kId}, {"ticket", kTicket}, {"channel", 5}});
  auto opened = host.answer(open_id);
  ASSERT_TRUE(opened && opened->contains("ok")) << opened.value_or(Json());
  ASSERT_TRUE(test::eventually([&] {
    (void)host.answer(-1, 20ms);  // no such call: reads what the host writes meanwhile
    return types_of(host, open_id) == std::vector<std::string>{"open"};
  })) << Json(host.lines());

  // The tutor echoes the text, so a second channel message follows; its content is checked below.
  auto sent = host.run("tutor_send", Json{{"accessId", access_id}, {"id", kId}, {"data", R"({"hello":"tutor"})"}});
  ASSERT_TRUE(sent && sent->contains("ok")) << sent.value_or(Json());
  ASSERT_TRUE(test::eventually([&] {
    (void)host.answer(-1, 20ms);
    return types_of(host, open_id).size() == 2;
  })) << Json(host.lines());
  // Closing adds a third message, "closed", on the open call's channel.
  auto closed = host.run("tutor_close", Json{{"accessId", access_id}, {"id", kId}});
  ASSERT_TRUE(closed && closed->contains("ok")) << closed.value_or(Json());
  ASSERT_TRUE(test::eventually([&] {
    (void)host.answer(-1, 20ms);
    return types_of(host, open_id).size() == 3;
  })) << Json(host.lines());

  const auto messages = host.channel_messages(open_id);
  EXPECT_EQ(messages[0]["message"], (Json{{"type", "open"}}));
  EXPECT_EQ(messages[1]["message"], (Json{{"type", "message"}, {"data", R"({"hello":"tutor"})"}}));
  EXPECT_EQ(messages[2]["message"], (Json{{"type", "closed"}}));
  ASSERT_EQ(tutor_.handshakes().size(), 1u);
  // The handshake carried the signed-in session's cookie.
  EXPECT_EQ(tutor_.handshakes()[0].header("cookie"), "sessionId=host-session");
  // The host exits with code 0 once its input is closed.
  EXPECT_EQ(host.close_and_wait(), 0);
}

// A plain GET on the tutor's base is forwarded to the services, whose health answer comes back.
TEST_F(TutorHost, OtherRequestsReachTheOtherStandIns) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value()) << client.error();
  auto url = Url::parse(tutor_.base_url() + "health");
  ASSERT_TRUE(url.has_value());
  for (int i = 0; i < 3; ++i) {  // the same kept-alive connection carries several requests
    auto reply = client->send(HttpRequest("GET", *url));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true})");
  }
}

}  // namespace
}  // namespace quarvel
