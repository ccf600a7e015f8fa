#pragma once
// Stand-in for the maker's account service: the session check "/auth/session" and the
// membership check "/workspaces/{id}", answered from the sessions it was told about.
// In-process tests can replace any answer, slow it down, watch every request and run
// code while a request is in flight.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/fake_services.hpp"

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
};

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::string cookie;
  std::string user_agent;
  std::string content_type;
  std::string body;
};

class AccountService {
 public:
  // Adds the routes under "/auth/" and "/workspaces/" to the host. This object must
  // outlive the host's serving.
  void install(ServiceHost& host);

  // The cookie "sessionId=TOKEN" now belongs to USER (the default answers accept it).
  void add_session(std::string token, std::string user_id);
  void end_session(const std::string& token);

  // Answers METHOD PATH (query ignored) with `canned` from now on.
  void reply(std::string method, std::string path, CannedReply canned);
  void clear_replies();
  // Runs on the server's thread as each request arrives, before it is answered.
  void on_request(std::function<void(const SeenRequest&)> hook);

  std::vector<SeenRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;

 private:
  using Route = std::pair<std::string, std::string>;

  void handle(const httplib::Request& request, httplib::Response& response);
  CannedReply default_reply(const SeenRequest& seen) const;
  std::optional<std::string> user_of(const std::string& cookie_header) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> sessions_;   // guarded by mutex_: token -> user id
  std::map<Route, CannedReply> canned_;           // guarded by mutex_
  std::vector<SeenRequest> seen_;                 // guarded by mutex_
  std::function<void(const SeenRequest&)> hook_;  // guarded by mutex_
};

// The program's own instance, serving for the life of the process.
void install_account_service(ServiceHost& host);

}  // namespace quarvel::fake
