#pragma once
// The tutor commands driven as the page drives them: on the headless shell's UI thread,
// through the permission check and the dispatch, against the tutor stand-in on loopback
// (the account service base points at it), with a signed-in session on a clock the test
// moves. A test may shorten the connection's time limits, or give the stand-in a TLS
// identity so the base is https and the connection wss.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "main/core.hpp"
#include "main/dispatch.hpp"
#include "main/page_call.hpp"
#include "main/startup_state.hpp"
#include "platform/headless/headless_app.hpp"
#include "services/tutor_stand_in.hpp"
#include "support/auth_fixture.hpp"
#include "support/call_harness.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "tutor/tutor_sockets.hpp"

namespace quarvel::test {

// 43 bytes of letters, digits, "-" and "_".
inline const std::string kTicket = "Tk-0123456789_abcdefghijklmnopqrstuvwxyzABC";
inline const std::string kConnectionId = "3f1c2a9e-8b7d-4e6f-a5c4-0d9e8f7a6b5c";
inline const std::string kOtherConnectionId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline const std::string kWebOrigin = "https://web.example.test";

// The events of one tutor channel, in order. A hook may refuse an event, as a page that went
// away would; refused events are not recorded. Copies share the record, and the channel
// keeps it alive for a connection task that reports after the test.
class TutorEvents {
 public:
  using Hook = std::function<bool(const Json& event)>;

  explicit TutorEvents(Hook hook = {}) : state_(std::make_shared<State>()) { state_->hook = std::move(hook); }

  ChannelSink sink() const {
    return [state = state_](ChannelId, std::string_view text) -> Status {
      auto parsed = parse_json(text);
      if (!parsed) return fail("not a JSON text: " + parsed.error());
      const Json& event = *parsed;
      const bool taken = !state->hook || state->hook(event);
      std::lock_guard lock(state->mutex);
      if (event.value("type", "") == "closed") state->ended = true;
      if (!taken) return fail("the page is gone");
      state->events.push_back(event);
      return {};
    };
  }

  std::vector<Json> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> types;
    for (const Json& event : events()) types.push_back(event.value("type", "?"));
    return types;
  }
  int count(const std::string& type) const {
    int n = 0;
    for (const auto& seen : types()) n += seen == type ? 1 : 0;
    return n;
  }
  bool wait_for(const std::string& type, int times = 1,
                std::chrono::steady_clock::duration limit = kWaitLimit) const {
    return eventually([&] { return count(type) >= times; }, limit);
  }
  bool wait_closed() const { return wait_for("closed"); }
  // "closed" was sent, whether the channel took it or not: the connection's task is done.
  bool wait_ended() const {
    return eventually([&] {
      std::lock_guard lock(state_->mutex);
      return state_->ended;
    });
  }

 private:
  struct State {
    Hook hook;  // set before the first event
    std::mutex mutex;
    std::vector<Json> events;  // guarded by mutex: the events the channel took
    bool ended = false;        // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

inline Json open_event() { return Json{{"type", "open"}}; }
inline Json closed_event() { return Json{{"type", "closed"}}; }
inline Json message_event(const std::string& data) { return Json{{"type", "message"}, {"data", data}}; }
inline Json error_event(const std::string& text) { return Json{{"type", "error"}, {"message", text}}; }

class TutorTest : public ::testing::Test {
 protected:
  explicit TutorTest(TutorLimits limits = {}, const std::optional<fake::TlsIdentity>& tls = std::nullopt) {
    if (!tutor_.start({.tls = tls})) throw std::runtime_error("cannot start the tutor stand-in");
    account_ = std::make_unique<AuthFixture>(tutor_.base_url(), clock_);
    app_->manage(std::make_shared<TutorSockets>(limits));
    manage_startup_state(*app_);
    core_ = std::make_shared<Core>(clock_.monotonic_now(), account_->auth);
    app_->manage(core_->auth);
    app_->manage(core_);
    access_id_ = sign_in(auth(), "u1");
  }

  // Every connection task ends before the clock and the account state it reads go away.
  ~TutorTest() override {
    if (auto sockets = app_->state<TutorSockets>()) close_all_tutor_sockets(*sockets);
    for (const auto& events : opened_) EXPECT_TRUE(events.wait_ended()) << "a connection task outlived its test";
    tutor_.stop();
  }

  AuthState& auth() { return *account_->auth; }
  TutorSockets& sockets() { return *app_->state<TutorSockets>(); }

  std::optional<ReplyOutcome> call(const std::string& command, Json args, ChannelSink channels = {}) {
    CallCapture capture;
    Invocation invocation = capture.invocation(app_, command, std::move(args));
    if (channels) invocation.channels = std::move(channels);
    const auto posted = app_->run_on_ui_thread([this, invocation = std::move(invocation)] {
      handle_page_call(invocation, program_access(), dispatch_, nullptr);
    });
    EXPECT_TRUE(posted.has_value());
    auto outcome = capture.wait();
    EXPECT_EQ(capture.answers(), 1) << command;
    return outcome;
  }

  std::optional<ReplyOutcome> open(const std::string& id, const TutorEvents& events, const std::string& ticket = kTicket,
                                   std::optional<std::string> access_id = std::nullopt) {
    auto outcome =
        call("tutor_open",
             Json{{"accessId", access_id.value_or(access_id_)}, {"id", id}, {"ticket", ticket}, {"channel", 7}},
             events.sink());
    if (resolved_json(outcome) == Json(nullptr)) opened_.push_back(events);
    return outcome;
  }
  std::optional<ReplyOutcome> send(const std::string& id, const std::string& data,
                                   std::optional<std::string> access_id = std::nullopt) {
    return call("tutor_send", Json{{"accessId", access_id.value_or(access_id_)}, {"id", id}, {"data", data}});
  }
  std::optional<ReplyOutcome> close(const std::string& id, std::optional<std::string> access_id = std::nullopt) {
    return call("tutor_close", Json{{"accessId", access_id.value_or(access_id_)}, {"id", id}});
  }

  // Opens a connection and waits for its "open" event; fails the test otherwise.
  TutorEvents connect(const std::string& id = kConnectionId) {
    TutorEvents events;
    auto opened = open(id, events);
    EXPECT_TRUE(resolved_json(opened) == Json(nullptr)) << rejected_value(opened).value_or(Json("no answer"));
    EXPECT_TRUE(events.wait_for("open")) << Json(events.types());
    return events;
  }

  // The stand-in's script text for `kind`, with more fields.
  static std::string script(const std::string& kind, Json fields = Json::object()) {
    fields["standIn"] = kind;
    return fields.dump();
  }

  fake::TutorStandIn tutor_;
  ScopedEnv web_origin_{"QUARVEL_WEB_ORIGIN", kWebOrigin};
  ManualClock clock_;
  std::unique_ptr<AuthFixture> account_;
  std::filesystem::path resources_ = make_temp_dir("resources");
  std::shared_ptr<HeadlessApp> app_ = std::make_shared<HeadlessApp>(HeadlessApp::Options{resources_, {}});
  std::shared_ptr<Core> core_;
  ThreadPerTask tasks_;
  Dispatch dispatch_ = make_dispatch(tasks_.poster());
  std::string access_id_;
  std::vector<TutorEvents> opened_;  // of every tutor_open that started a task
};

inline std::string lower_text(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A null answer.
inline bool succeeded(const std::optional<ReplyOutcome>& outcome) { return resolved_json(outcome) == Json(nullptr); }

// The error text of a refused call, or "" when it did not fail.
inline std::string refusal(const std::optional<ReplyOutcome>& outcome) {
  auto value = rejected_value(outcome);
  return value && value->is_string() ? value->get<std::string>() : "";
}

}  // namespace quarvel::test
