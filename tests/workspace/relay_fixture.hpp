#pragma once
// The relay driven as the page drives it: through the dispatch of the headless shell, with
// the account service, the maker's web origin and the media host each a loopback stand-in
// of its own, and a signed-in session.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hashes.hpp"
#include "main/shell_fixture.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/relay_echo.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::test {

// The events of one relayed call. Chunks are decoded into `body` as they come, so large
// replies are checked without keeping their event texts.
class RelayEvents {
 public:
  // Runs on the relay's thread for each event before it is recorded; false refuses it, as
  // a closed page would.
  using Hook = std::function<bool(const Json& event)>;

  ChannelSink sink(Hook hook = {}) {
    return [this, hook = std::move(hook)](ChannelId, std::string_view json_text) -> Status {
      auto event = parse_json(json_text);
      if (!event) return fail("an event that is not JSON: " + event.error());
      if (hook && !hook(*event)) return fail("the page is gone");
      record(*event);
      return {};
    };
  }

  // "headers", "chunk", "end", "error" in order, with runs of chunks written once as "chunk*".
  std::vector<std::string> shape() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> shape;
    for (const auto& type : types_) {
      const std::string entry = type == "chunk" ? "chunk*" : type;
      if (shape.empty() || shape.back() != entry || entry != "chunk*") shape.push_back(entry);
    }
    return shape;
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::size_t chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::size_t largest_chunk() const {
    std::lock_guard lock(mutex_);
    return largest_chunk_;
  }
  // Every chunk's data was canonical Base64 of 1 to 32,768 bytes.
  bool chunks_well_formed() const {
    std::lock_guard lock(mutex_);
    return chunks_well_formed_;
  }

 private:
  void record(const Json& event) {
    std::lock_guard lock(mutex_);
    const std::string type = event.value("type", "");
    types_.push_back(type);
    if (type != "chunk") {
      events_.push_back(event);
      return;
    }
    ++chunks_;
    const std::string data = event.value("data", "");
    auto bytes = base64_decode(data);
    if (!bytes || bytes->empty() || bytes->size() > 32'768 || event.size() != 2) {
      chunks_well_formed_ = false;
      return;
    }
    largest_chunk_ = std::max(largest_chunk_, bytes->size());
    body_ += *bytes;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> types_;
  std::vector<Json> events_;  // every event but the chunks
  std::string body_;
  std::size_t chunks_ = 0;
  std::size_t largest_chunk_ = 0;
  bool chunks_well_formed_ = true;
};

// One workspace_request in flight.
struct RelayCall {
  CallCapture capture;
  RelayEvents events;

  // The answer: null when relayed to its end.
  std::optional<ReplyOutcome> wait() const { return capture.wait(std::chrono::seconds(60)); }
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    configure(account_host_);
    accounts_.install(account_host_);
    account_echo_.install(account_host_);
    configure(web_host_);
    web_echo_.install(web_host_);
    configure(media_host_);
    media_echo_.install(media_host_);
    if (!account_host_.start() || !web_host_.start() || !media_host_.start()) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    web_env_ = std::make_unique<ScopedEnv>("QUARVEL_WEB_ORIGIN", origin_of(web_host_));
    media_env_ = std::make_unique<ScopedEnv>("QUARVEL_MEDIA_ORIGIN", origin_of(media_host_));
    shell_ = std::make_unique<Shell>(account_host_.base_url());
    access_id_ = sign_in(auth(), "u1");
  }

  ~RelayTest() override {
    for (auto* echo : {&account_echo_, &web_echo_, &media_echo_}) {
      for (const char* name : {"busy", "first", "mid", "late"}) echo->release(name);
    }
    shell_.reset();
    account_host_.stop();
    web_host_.stop();
    media_host_.stop();
  }

  static std::string origin_of(const fake::ServiceHost& host) {
    return "http://127.0.0.1:" + std::to_string(host.port());
  }

  AuthState& auth() { return *shell_->account.auth; }

  // {"accessId", "request", "channel"} with this session's accessId.
  Json relay_args(const Json& request) const {
    return Json{{"accessId", access_id_}, {"request", request}, {"channel", 7}};
  }

  static Json get(const std::string& path, const std::string& id = "r1") {
    return Json{{"id", id}, {"path", path}, {"method", "GET"}, {"headers", Json::object()}};
  }

  std::shared_ptr<RelayCall> start_relay(const Json& args, RelayEvents::Hook hook = {}) {
    auto call = std::make_shared<RelayCall>();
    shell_->post(Invocation{"workspace_request", args, Caller::main_page(), shell_->app,
                            call->events.sink(std::move(hook)), call->capture.reply()});
    return call;
  }

  // Starts the request and waits for its answer.
  std::shared_ptr<RelayCall> relay(const Json& request) {
    auto call = start_relay(relay_args(request));
    EXPECT_TRUE(call->wait().has_value()) << "no answer in time";
    return call;
  }

  std::optional<ReplyOutcome> call(const std::string& command, Json args) {
    return shell_->call(command, std::move(args));
  }

  fake::AccountService accounts_;
  fake::RelayEcho account_echo_;
  fake::RelayEcho web_echo_;
  fake::RelayEcho media_echo_;
  fake::ServiceHost account_host_;
  fake::ServiceHost web_host_;
  fake::ServiceHost media_host_;
  std::unique_ptr<ScopedEnv> web_env_;
  std::unique_ptr<ScopedEnv> media_env_;
  std::unique_ptr<Shell> shell_;
  std::string access_id_;

 private:
  // Enough workers for 25 held requests at once; idle connections let go soon.
  static void configure(fake::ServiceHost& host) {
    host.server().new_task_queue = [] { return new httplib::ThreadPool(40); };
    host.server().set_keep_alive_timeout(1);
  }
};

}  // namespace quarvel::test
