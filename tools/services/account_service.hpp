#pragma once
// Stand-in for the maker's account service on loopback: every "/auth/" call the core
// makes, "/workspaces/{id}" and the learning goals under "/workspaces/{id}/plans"
// (goal_service.hpp), with the "sessionId" cookie, for the demo accounts of
// demo_accounts.hpp and for sessions a test adds. Field names and replies are listed in
// README.md ("The stand-in account service").
//
// For tests, in-process: any answer can be replaced (for every later request or for the
// next one only), slowed down or held until released; every request is recorded.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/demo_accounts.hpp"
#include "services/fake_services.hpp"
#include "services/goal_service.hpp"

namespace quarvel::fake {

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::string> set_cookies;  // one "Set-Cookie" field each, in this order
  std::chrono::milliseconds delay{0};    // before anything of the reply is sent
  // With stall_after set, the body pauses after that many bytes for `stall`.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // With drop_after set, the connection closes after the head and that many body bytes.
  std::optional<std::size_t> drop_after;
};

// Replies for scripting, as the service would word them.
CannedReply json_reply(int status, const nlohmann::json& body);
// 200 {"success":true,"user":{"id":USER,"nickname":...}}, setting `set_cookie` when given.
CannedReply confirms_user(const std::string& user_id, std::optional<std::string> set_cookie = std::nullopt);
// 200 {"success":true,"user":...,"passwordAction":ACTION}: the account must finish a password step.
CannedReply asks_password_step(const std::string& user_id, nlohmann::json action,
                               std::optional<std::string> set_cookie = std::nullopt);
// 401 {"success":false,"message":"登录已过期，请重新登录"}.
CannedReply session_rejected();

// The password step of an account without a password.
nlohmann::json set_password_action();

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::string cookie;
  std::string user_agent;
  std::string content_type;
  std::string idempotency_key;
  std::string body;
};

class AccountService {
 public:
  AccountService();

  // Adds the routes under "/auth/" and "/workspaces/" to the host. This object must
  // outlive the host's serving.
  void install(ServiceHost& host);

  // The cookie "sessionId=TOKEN" now belongs to USER.
  void add_session(std::string token, std::string user_id);
  void end_session(const std::string& token);
  bool has_session(const std::string& token) const;

  // Answers METHOD PATH (query ignored) with `canned` from now on.
  void reply(std::string method, std::string path, CannedReply canned);
  // Answers only the next METHOD PATH with `canned`; several queue up in order, and they
  // come before what reply() set.
  void reply_once(std::string method, std::string path, CannedReply canned);
  void clear_replies();

  // The next METHOD PATH request waits, once recorded and before it is answered, until
  // release_hold() (or a few seconds, so a forgotten hold cannot hang a test).
  void hold_next(std::string method, std::string path);
  // Whether the request to hold has arrived (it waits until released), after up to `limit`.
  bool wait_until_held(std::chrono::milliseconds limit) const;
  void release_hold();

  // Runs `change` on the learning goals under the service's lock.
  void with_goals(const std::function<void(GoalService&)>& change);

  // Runs on the server's thread as each request arrives, before it is answered.
  void on_request(std::function<void(const SeenRequest&)> hook);

  std::vector<SeenRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;

 private:
  using Route = std::pair<std::string, std::string>;
  using Body = nlohmann::json;

  struct Session {
    std::string user_id;
    Body password_action;  // null, or the step the account must finish first
  };
  struct Challenge {
    std::string phone;
    std::string purpose;
    std::string answer;
  };

  void handle(const httplib::Request& request, httplib::Response& response);
  void wait_if_held(const Route& route);

  // The service's own answers; called with mutex_ held.
  CannedReply answer(const SeenRequest& seen, const httplib::Request& request);
  CannedReply session_check(const SeenRequest& seen);
  CannedReply workspace(const SeenRequest& seen);
  CannedReply challenge(const httplib::Request& request);
  CannedReply send_code(const Body& body);
  CannedReply code_sign_in(const Body& body);
  CannedReply password_sign_in(const Body& body);
  CannedReply recovery(const Body& body);
  CannedReply complete_password(const SeenRequest& seen, const Body& body);
  CannedReply logout(const SeenRequest& seen);

  std::optional<std::string> token_of(const std::string& cookie_header) const;
  const Session* session_of(const std::string& cookie_header) const;
  DemoUser* user_by_phone(std::string_view phone);
  nlohmann::json user_json(const std::string& user_id) const;
  // A fresh session for the user and its reply, which sets the cookie.
  CannedReply start_session(const std::string& user_id, Body password_action);
  // Takes the SMS code sent to this phone for this purpose, if the given code matches it.
  std::optional<CannedReply> take_code(const std::string& phone, const std::string& purpose, const std::string& code);

  static constexpr std::chrono::seconds kHoldLimit{10};

  mutable std::mutex mutex_;
  mutable std::condition_variable hold_changed_;
  std::map<std::string, DemoUser> users_;                   // guarded by mutex_: by phone
  std::map<std::string, Session> sessions_;                 // guarded by mutex_: by token
  std::map<std::string, Challenge> challenges_;             // guarded by mutex_: by challenge id
  std::set<std::pair<std::string, std::string>> sent_codes_;  // guarded by mutex_: (phone, purpose)
  std::map<Route, CannedReply> canned_;                     // guarded by mutex_
  std::map<Route, std::deque<CannedReply>> once_;           // guarded by mutex_
  std::optional<Route> hold_;                               // guarded by mutex_: waiting to be hit
  bool holding_ = false;                                    // guarded by mutex_: a request waits
  bool hold_released_ = false;                              // guarded by mutex_
  std::vector<SeenRequest> seen_;                           // guarded by mutex_
  std::function<void(const SeenRequest&)> hook_;            // guarded by mutex_
  GoalService goals_;                                       // guarded by mutex_
};

// The program's own instance, serving for the life of the process.
void install_account_service(ServiceHost& host);

}  // namespace quarvel::fake
