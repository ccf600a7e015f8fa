#include "services/account_service.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace quarvel::fake {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCookieName = "sessionId=";

CannedReply json_reply(int status, const Json& body) {
  CannedReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

CannedReply signed_out() { return json_reply(401, Json{{"success", false}, {"message", "登录已过期，请重新登录"}}); }

void send(const CannedReply& canned, httplib::Response& response) {
  if (canned.delay.count() > 0) std::this_thread::sleep_for(canned.delay);
  response.status = canned.status;
  for (const auto& cookie : canned.set_cookies) response.set_header("Set-Cookie", cookie);
  if (!canned.stall_after) {
    response.set_content(canned.body, canned.content_type.c_str());
    return;
  }
  response.set_content_provider(
      canned.body.size(), canned.content_type.c_str(),
      [canned](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        const std::size_t pause_at = std::min(*canned.stall_after, canned.body.size());
        if (offset < pause_at) return sink.write(canned.body.data() + offset, pause_at - offset);
        std::this_thread::sleep_for(canned.stall);
        return sink.write(canned.body.data() + offset, canned.body.size() - offset);
      });
}

}  // namespace

void AccountService::install(ServiceHost& host) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  host.server().Get(R"(/auth/.*)", handler);
  host.server().Post(R"(/auth/.*)", handler);
  host.server().Get(R"(/workspaces/[^/]*)", handler);
}

void AccountService::add_session(std::string token, std::string user_id) {
  std::lock_guard lock(mutex_);
  sessions_[std::move(token)] = std::move(user_id);
}

void AccountService::end_session(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

void AccountService::reply(std::string method, std::string path, CannedReply canned) {
  std::lock_guard lock(mutex_);
  canned_[Route(std::move(method), std::move(path))] = std::move(canned);
}

void AccountService::clear_replies() {
  std::lock_guard lock(mutex_);
  canned_.clear();
}

void AccountService::on_request(std::function<void(const SeenRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<SeenRequest> AccountService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t AccountService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& seen : seen_) n += seen.method == method && seen.path == path ? 1 : 0;
  return n;
}

std::optional<std::string> AccountService::user_of(const std::string& cookie_header) const {
  // "a=1; sessionId=TOKEN; b=2"
  std::string_view rest = cookie_header;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(kCookieName)) {
      auto found = sessions_.find(std::string(pair.substr(kCookieName.size())));
      if (found != sessions_.end()) return found->second;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

CannedReply AccountService::default_reply(const SeenRequest& seen) const {
  std::lock_guard lock(mutex_);
  auto user = user_of(seen.cookie);
  if (seen.method == "GET" && seen.path == "/auth/session") {
    if (!user) return signed_out();
    return json_reply(200, Json{{"success", true}, {"user", {{"id", *user}, {"nickname", "学习者"}}}});
  }
  if (seen.method == "GET" && seen.path.starts_with("/workspaces/")) {
    if (!user) return signed_out();
    std::string id = seen.path.substr(std::string_view("/workspaces/").size());
    return json_reply(200, Json{{"success", true},
                                {"data",
                                 {{"id", id},
                                  {"name", "学习空间"},
                                  {"status", "ACTIVE"},
                                  {"membership", {{"status", "ACTIVE"}, {"role", "OWNER"}}}}}});
  }
  return json_reply(404, Json{{"success", false}, {"message", "接口不存在"}});
}

void AccountService::handle(const httplib::Request& request, httplib::Response& response) {
  SeenRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  if (auto mark = request.target.find('?'); mark != std::string::npos) seen.query = request.target.substr(mark + 1);
  seen.cookie = request.get_header_value("Cookie");
  seen.user_agent = request.get_header_value("User-Agent");
  seen.content_type = request.get_header_value("Content-Type");
  seen.body = request.body;

  std::function<void(const SeenRequest&)> hook;
  std::optional<CannedReply> canned;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    hook = hook_;
    if (auto found = canned_.find(Route(seen.method, seen.path)); found != canned_.end()) canned = found->second;
  }
  if (hook) hook(seen);
  send(canned ? *canned : default_reply(seen), response);
}

void install_account_service(ServiceHost& host) {
  static AccountService service;
  service.install(host);
}

}  // namespace quarvel::fake
