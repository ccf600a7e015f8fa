#pragma once
// The account service and model gateway stand-ins on one loopback port, the gateway's address
// pointed at it, and a signed-in user "user-1" whose workspace "ws-1" the service confirms.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/model_reply/model_stream.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"
#include "support/auth_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::test {

// What reading a whole stream gave: every chunk, the folded reply and the first error.
struct StreamRead {
  std::vector<Json> chunks;
  ModelReply reply;
  std::optional<std::string> stream_error;  // from read_model_stream
  std::optional<std::string> reply_error;   // from parse_model_reply
};

inline StreamRead read_all(ModelStream& stream) {
  StreamRead read;
  for (;;) {
    auto chunk = read_model_stream(stream);
    if (!chunk) {
      read.stream_error = chunk.error();
      return read;
    }
    if (!*chunk) return read;
    if (!read.reply_error) {
      if (auto parsed = parse_model_reply(read.reply, **chunk); !parsed) read.reply_error = parsed.error();
    }
    read.chunks.push_back(std::move(**chunk));
  }
}

// A body as the harness writes it: a system message and the given user text.
inline Json harness_body(const std::string& user_text = "你好") {
  return Json{{"model", "quarvel-sabrel"},
              {"stream", true},
              {"stream_options", {{"include_usage", true}}},
              {"messages", Json::array({Json{{"role", "system"}, {"content", "你是学习助手。"}},
                                        Json{{"role", "user"}, {"content", user_text}}})}};
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    account_service_.install(host_);
    gateway_ = fake::add_model_gateway(host_);
    if (!host_.start()) throw std::runtime_error("cannot bind a loopback port");
    point_gateway_at(host_.base_url());
    account_ = std::make_unique<AuthFixture>(host_.base_url(), clock_);
    account_service_.add_session("test-session", "user-1");
    access_id_ = sign_in(auth(), "user-1");
  }
  ~GatewayTest() override {
    gateway_->release_holds();
    account_.reset();
    host_.stop();
  }

  void point_gateway_at(const std::string& base) {
    gateway_env_.reset();
    gateway_env_.emplace("QUARVEL_GATEWAY_BASE", base);
  }

  AuthState& auth() { return *account_->auth; }
  std::shared_ptr<AuthState> shared_auth() { return account_->auth; }

  ModelCall call(TurnSettings settings = {}) {
    return ModelCall{access_id_, "ws-1", "user-1", new_uuid_text(), settings, false};
  }

  Result<ModelStream> send(Json body, const ModelCall& model_call) {
    return send_model_request(std::move(body), model_call, shared_auth());
  }
  Result<ModelStream> send(Json body = harness_body()) { return send(std::move(body), call()); }

  std::size_t gateway_requests() const { return gateway_->requests().size(); }

  ManualClock clock_;
  fake::AccountService account_service_;
  fake::ServiceHost host_;
  std::shared_ptr<fake::ModelGateway> gateway_;
  std::optional<ScopedEnv> gateway_env_;
  std::unique_ptr<AuthFixture> account_;
  std::string access_id_;
};

}  // namespace quarvel::test
