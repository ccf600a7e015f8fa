/*
 * Answers account and workspace HTTP calls on loopback. handle() records each request, passes it
 * to the test hook, may hold it, and then answers it from one of three sources in priority order:
 * a queued one-shot reply, a standing canned reply, or the service's own logic in answer(). The
 * own logic keeps users by phone, sessions by cookie token, arithmetic challenges and pending SMS
 * codes, all behind one mutex. Sign-in runs challenge, then send-code, then login or recovery, and
 * each step consumes what the previous one issued. Goal routes under a workspace go to GoalService
 * with the session's user id.
 */
#include "services/account_service.hpp"

#include <algorithm>
#include <thread>

#include "common/ids.hpp"

namespace quarvel::fake {
namespace {

using Json = nlohmann::json;

// The trailing '=' is part of the match, so token_of takes only a pair that begins with exactly
// this name, and the token is everything after it.
constexpr std::string_view kCookieName = "sessionId=";
// Once this many challenges are stored, challenge() evicts the one with the smallest id in map
// order, which is not necessarily the oldest.
constexpr std::size_t kChallengeLimit = 256;

CannedReply refused(int status, std::string_view message) {
  return json_reply(status, Json{{"success", false}, {"message", message}});
}

// Every cookie this service sets carries these same attributes. logout does not send an expiring
// cookie; it only forgets the token.
std::string set_cookie_for(const std::string& token) {
  return std::string(kCookieName) + token + "; Path=/; HttpOnly; SameSite=Lax";
}

bool is_purpose(std::string_view purpose) { return purpose == "login" || purpose == "reset-password"; }

// The delay runs on the server thread before the status or headers are set. When both drop_after
// and stall_after are present, drop_after wins.
void send(const CannedReply& canned, httplib::Response& response) {
  if (canned.delay.count() > 0) std::this_thread::sleep_for(canned.delay);
  response.status = canned.status;
  for (const auto& cookie : canned.set_cookies) response.set_header("Set-Cookie", cookie);
  if (canned.drop_after) {
    response.set_content_provider(
        canned.body.size(), canned.content_type.c_str(),
        [canned](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Example: a 100-byte body with drop_after 40. The call at offset 0 writes 40 bytes, and
          // the call at offset 40 returns false, so the response ends short of its announced
          // 100-byte length.
          const std::size_t cut = std::min(*canned.drop_after, canned.body.size());
          if (offset < cut) return sink.write(canned.body.data() + offset, cut - offset);
          return false;  // the server closes the connection
        });
    return;
  }
  if (!canned.stall_after) {
    response.set_content(canned.body, canned.content_type.c_str());
    return;
  }
  response.set_content_provider(
      canned.body.size(), canned.content_type.c_str(),
      [canned](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Example: a 30-byte body with stall_after 10. The first call writes bytes 0 to 9. The
        // call at offset 10 sleeps for `stall` and then writes the remaining 20. A stall_after at
        // or past the body size writes everything in the first call.
        const std::size_t pause_at = std::min(*canned.stall_after, canned.body.size());
        if (offset < pause_at) return sink.write(canned.body.data() + offset, pause_at - offset);
        std::this_thread::sleep_for(canned.stall);
        return sink.write(canned.body.data() + offset, canned.body.size() - offset);
      });
}

// The names each field of a sign-in form is accepted under.
const std::initializer_list<const char*> kPhoneFields = {"phone", "mobile", "phoneNumber"};
// Password sign-in also accepts "account" and "username". text_field returns the first name
// present in this order, so "phone" is preferred over "username".
const std::initializer_list<const char*> kAccountFields = {"phone", "mobile", "phoneNumber", "account", "username"};
const std::initializer_list<const char*> kCodeFields = {"code", "smsCode", "verificationCode"};
const std::initializer_list<const char*> kNewPasswordFields = {"password", "newPassword"};
const std::initializer_list<const char*> kPurposeFields = {"purpose", "scene", "type"};
const std::initializer_list<const char*> kChallengeFields = {"challengeId", "captchaId"};
const std::initializer_list<const char*> kAnswerFields = {"captcha", "captchaAnswer", "captchaCode", "answer"};

}  // namespace

// Content type, cookies, delay, stall and drop all keep their defaults, so a scripted reply opts
// into each of these explicitly.
CannedReply json_reply(int status, const Json& body) {
  CannedReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

// The nickname is fixed here, unlike user_json, which uses the account's own nickname and masked
// phone.
CannedReply confirms_user(const std::string& user_id, std::optional<std::string> set_cookie) {
  CannedReply reply = json_reply(200, Json{{"success", true}, {"user", {{"id", user_id}, {"nickname", "学习者"}}}});
  if (set_cookie) reply.set_cookies.push_back(std::move(*set_cookie));
  return reply;
}

CannedReply asks_password_step(const std::string& user_id, Json action, std::optional<std::string> set_cookie) {
  CannedReply reply = json_reply(200, Json{{"success", true},
                                           {"user", {{"id", user_id}, {"nickname", "学习者"}}},
                                           {"passwordAction", std::move(action)}});
  if (set_cookie) reply.set_cookies.push_back(std::move(*set_cookie));
  return reply;
}

CannedReply session_rejected() { return refused(401, "登录已过期，请重新登录"); }

Json set_password_action() { return Json{{"type", "SET_PASSWORD"}, {"message", "请先设置登录密码"}}; }

// Each demo user is copied into users_ keyed by phone. Password changes made through recovery or
// complete_password affect only this instance.
AccountService::AccountService() {
  for (const auto& user : demo_users()) users_.emplace(user.phone, user);
}

// The handler captures `this`. The handler inspects the full path itself, so these patterns only
// decide which requests reach it.
void AccountService::install(ServiceHost& host) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  host.server().Get(R"(/auth/.*)", handler);
  host.server().Post(R"(/auth/.*)", handler);
  host.server().Get(R"(/workspaces/[^/]*)", handler);
  constexpr const char* kPlans = R"(/workspaces/[^/]+/plans(/[^/]+)?)";
  host.server().Get(kPlans, handler);
  host.server().Post(kPlans, handler);
  host.server().Patch(kPlans, handler);
}

// Replaces any session already under this token, with a null password action, so session_check
// reports no pending step.
void AccountService::add_session(std::string token, std::string user_id) {
  std::lock_guard lock(mutex_);
  sessions_[std::move(token)] = Session{std::move(user_id), nullptr};
}

void AccountService::end_session(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

bool AccountService::has_session(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(token);
}

// Keyed on exact method and path. The query never takes part, because SeenRequest.path excludes
// it.
void AccountService::reply(std::string method, std::string path, CannedReply canned) {
  std::lock_guard lock(mutex_);
  canned_[Route(std::move(method), std::move(path))] = std::move(canned);
}

void AccountService::reply_once(std::string method, std::string path, CannedReply canned) {
  std::lock_guard lock(mutex_);
  once_[Route(std::move(method), std::move(path))].push_back(std::move(canned));
}

// Sessions, the hold, the request log and the hook are left as they are.
void AccountService::clear_replies() {
  std::lock_guard lock(mutex_);
  canned_.clear();
  once_.clear();
}

// Resetting both flags means a release left over from an earlier hold cannot let this new one
// through immediately.
void AccountService::hold_next(std::string method, std::string path) {
  std::lock_guard lock(mutex_);
  hold_ = Route(std::move(method), std::move(path));
  holding_ = false;
  hold_released_ = false;
}

// Returns holding_ as it stands when the wait ends, so the result is false if the request has not
// arrived within `limit`.
bool AccountService::wait_until_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, limit, [&] { return holding_; });
}

// hold_released_ stays true until the next hold_next, so a release issued before the request
// arrives still lets it pass at once.
void AccountService::release_hold() {
  std::lock_guard lock(mutex_);
  hold_released_ = true;
  hold_changed_.notify_all();
}

// `change` runs with mutex_ held, and std::mutex is not recursive, so calling this service's other
// public methods from inside `change` deadlocks.
void AccountService::with_goals(const std::function<void(GoalService&)>& change) {
  std::lock_guard lock(mutex_);
  change(goals_);
}

void AccountService::on_request(std::function<void(const SeenRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Returns a copy, so the caller can read it while new requests keep arriving.
std::vector<SeenRequest> AccountService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Matches the path exactly, so "/auth/session" and "/auth/session/" count separately.
std::size_t AccountService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& seen : seen_) n += seen.method == method && seen.path == path ? 1 : 0;
  return n;
}

std::optional<std::string> AccountService::token_of(const std::string& cookie_header) const {
  // "a=1; sessionId=TOKEN; b=2"
  std::string_view rest = cookie_header;
  // Example: "a=1; sessionId=abc; b=2". The first pair is "a=1". The next is " sessionId=abc",
  // which becomes "sessionId=abc" once its leading spaces are trimmed, and yields "abc". The first
  // matching pair wins.
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(kCookieName)) return std::string(pair.substr(kCookieName.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Reads sessions_ without locking, so callers must hold mutex_. The pointer stays valid only while
// the lock is held and the session is not erased.
const AccountService::Session* AccountService::session_of(const std::string& cookie_header) const {
  auto token = token_of(cookie_header);
  if (!token) return nullptr;
  auto found = sessions_.find(*token);
  return found == sessions_.end() ? nullptr : &found->second;
}

// Returns a pointer into users_. std::map keeps it valid across later insertions.
DemoUser* AccountService::user_by_phone(std::string_view phone) {
  auto found = users_.find(std::string(phone));
  return found == users_.end() ? nullptr : &found->second;
}

// Searches the users one by one. An id that matches no user, such as one given to add_session,
// gets the fixed nickname and no phone.
Json AccountService::user_json(const std::string& user_id) const {
  for (const auto& [phone, user] : users_) {
    if (user.id == user_id) {
      return Json{{"id", user.id}, {"nickname", user.nickname}, {"phone", masked_phone(user.phone)}};
    }
  }
  return Json{{"id", user_id}, {"nickname", "学习者"}};
}

// The session is stored before the reply is built. The body always carries "passwordAction", as
// JSON null when there is no step, whereas session_check leaves the key out.
CannedReply AccountService::start_session(const std::string& user_id, Body password_action) {
  const std::string token = new_random_token(24);
  sessions_[token] = Session{user_id, password_action};
  Json body{{"success", true}, {"user", user_json(user_id)}, {"passwordAction", std::move(password_action)}};
  CannedReply reply = json_reply(200, body);
  reply.set_cookies.push_back(set_cookie_for(token));
  return reply;
}

// Checks run in order: empty code, no code sent for this phone and purpose, then a mismatch. Only
// a match erases the sent entry, so a wrong code can be retried. nullopt means success.
std::optional<CannedReply> AccountService::take_code(const std::string& phone, const std::string& purpose,
                                                     const std::string& code) {
  if (code.empty()) return refused(400, "请输入验证码");
  const auto sent = sent_codes_.find({phone, purpose});
  if (sent == sent_codes_.end()) return refused(400, "请先获取验证码");
  const DemoUser* user = user_by_phone(phone);
  if (user == nullptr || user->code != code) return refused(400, "验证码错误");
  sent_codes_.erase(sent);
  return std::nullopt;
}

CannedReply AccountService::session_check(const SeenRequest& seen) {
  const Session* session = session_of(seen.cookie);
  if (session == nullptr) return session_rejected();
  Json body{{"success", true}, {"user", user_json(session->user_id)}};
  if (!session->password_action.is_null()) body["passwordAction"] = session->password_action;
  return json_reply(200, body);
}

// Any id is accepted. For a bare "/workspaces/" the id is the empty string.
CannedReply AccountService::workspace(const SeenRequest& seen) {
  if (session_of(seen.cookie) == nullptr) return session_rejected();
  std::string id = seen.path.substr(std::string_view("/workspaces/").size());
  return json_reply(200, Json{{"success", true},
                              {"data",
                               {{"id", id},
                                {"name", "学习空间"},
                                {"status", "ACTIVE"},
                                {"membership", {{"status", "ACTIVE"}, {"role", "OWNER"}}}}}});
}

CannedReply AccountService::challenge(const httplib::Request& request) {
  const std::string phone = request.get_param_value("phone");
  const std::string purpose = request.get_param_value("purpose");
  if (!is_phone(phone)) return refused(400, "请输入正确的手机号");
  if (!is_purpose(purpose)) return refused(400, "不支持的验证用途");
  // Evicts before inserting, so the map never grows past kChallengeLimit.
  if (challenges_.size() >= kChallengeLimit) challenges_.erase(challenges_.begin());
  unsigned char digits[2];
  fill_random_bytes(digits);
  // Each addend is 1 to 9, so the answer is 2 to 18. Example: bytes 20 and 7 give a=3 and b=8,
  // stored as "11".
  const int a = 1 + digits[0] % 9;
  const int b = 1 + digits[1] % 9;
  const std::string id = new_random_token(16);
  // The challenge is tied to the phone and purpose it was issued for. send_code refuses it for any
  // other pair.
  challenges_[id] = Challenge{phone, purpose, std::to_string(a + b)};
  return json_reply(200, Json{{"success", true},
                              {"data",
                               {{"challengeId", id},
                                {"question", std::to_string(a) + " + " + std::to_string(b) + " = ?"},
                                {"expiresIn", 300}}}});
}

CannedReply AccountService::send_code(const Body& body) {
  const auto phone = text_field(body, kPhoneFields).value_or("");
  const auto purpose = text_field(body, kPurposeFields).value_or("");
  const auto id = text_field(body, kChallengeFields).value_or("");
  const auto given = text_field(body, kAnswerFields).value_or("");
  if (!is_phone(phone)) return refused(400, "请输入正确的手机号");
  if (!is_purpose(purpose)) return refused(400, "不支持的验证用途");
  // Phone and purpose are validated first. A challenge id that is unknown, or that was issued for
  // another phone or purpose, is refused without consuming it.
  auto found = challenges_.find(id);
  if (found == challenges_.end() || found->second.phone != phone || found->second.purpose != purpose) {
    return refused(400, "图形验证已失效，请重新获取");
  }
  // One try per challenge, right or wrong.
  const bool solved = found->second.answer == given;
  // Erased before the answer is judged, so one challenge allows exactly one try.
  challenges_.erase(found);
  if (!solved) return refused(400, "图形验证答案错误，请重新获取");
  // Checked after the challenge is consumed, so an unregistered phone still spends its challenge.
  if (user_by_phone(phone) == nullptr) return refused(400, "该手机号尚未注册");
  // Repeated sends collapse into one set entry. The code itself is fixed per user, so resending
  // does not change it.
  sent_codes_.insert({phone, purpose});
  return json_reply(200, Json{{"success", true}, {"message", "验证码已发送"}});
}

CannedReply AccountService::code_sign_in(const Body& body) {
  const auto phone = text_field(body, kPhoneFields).value_or("");
  const auto code = text_field(body, kCodeFields).value_or("");
  if (!is_phone(phone)) return refused(400, "请输入正确的手机号");
  if (auto refusal = take_code(phone, "login", code)) return *refusal;
  // take_code has already refused an unknown phone, so this lookup finds the user.
  const DemoUser& user = *user_by_phone(phone);
  // An account without a password gets a SET_PASSWORD step, which complete_password must clear.
  return start_session(user.id, user.password ? Json(nullptr) : set_password_action());
}

CannedReply AccountService::password_sign_in(const Body& body) {
  const auto phone = text_field(body, kAccountFields).value_or("");
  // Only "password" is read here. "newPassword" is accepted only by recovery and
  // complete_password.
  const auto password = text_field(body, {"password"}).value_or("");
  if (!is_phone(phone)) return refused(400, "请输入正确的手机号");
  if (password.empty()) return refused(400, "请输入密码");
  const DemoUser* user = user_by_phone(phone);
  // An unknown phone, an account without a password and a wrong password all get the same message.
  if (user == nullptr || !user->password || *user->password != password) return refused(400, "手机号或密码错误");
  return start_session(user->id, nullptr);
}

CannedReply AccountService::recovery(const Body& body) {
  const auto phone = text_field(body, kPhoneFields).value_or("");
  const auto code = text_field(body, kCodeFields).value_or("");
  const auto password = text_field(body, kNewPasswordFields).value_or("");
  if (!is_phone(phone)) return refused(400, "请输入正确的手机号");
  // Strength is checked before take_code, so a weak password does not spend the SMS code.
  if (!is_acceptable_password(password)) return refused(400, "密码需为8到64位，且同时包含字母和数字");
  if (auto refusal = take_code(phone, "reset-password", code)) return *refusal;
  DemoUser& user = *user_by_phone(phone);
  user.password = password;
  return start_session(user.id, nullptr);
}

CannedReply AccountService::complete_password(const SeenRequest& seen, const Body& body) {
  auto token = token_of(seen.cookie);
  // A missing cookie and an unknown token both end up at sessions_.end() and get the 401 reply.
  auto found = token ? sessions_.find(*token) : sessions_.end();
  if (found == sessions_.end()) return session_rejected();
  if (found->second.password_action.is_null()) return refused(400, "当前账户无需设置密码");
  const auto password = text_field(body, kNewPasswordFields).value_or("");
  if (!is_acceptable_password(password)) return refused(400, "密码需为8到64位，且同时包含字母和数字");
  const std::string user_id = found->second.user_id;
  // Updates every user carrying this id. The session stores only the id, not the phone.
  for (auto& [phone, user] : users_) {
    if (user.id == user_id) user.password = password;
  }
  // The finished step gets a session of its own: the cookie rotates.
  sessions_.erase(found);
  return start_session(user_id, nullptr);
}

// Always answers success, even without a cookie or with an unknown token.
CannedReply AccountService::logout(const SeenRequest& seen) {
  if (auto token = token_of(seen.cookie)) sessions_.erase(*token);
  return json_reply(200, Json{{"success", true}});
}

CannedReply AccountService::answer(const SeenRequest& seen, const httplib::Request& request) {
  // With exceptions off, invalid JSON yields a discarded value. text_field then treats it as a
  // non-object and finds no fields.
  const Body body = Body::parse(seen.body, nullptr, false);
  const bool get = seen.method == "GET";
  if (get && seen.path == "/auth/session") return session_check(seen);
  // "/workspaces/{id}" is the membership check; anything below it is a workspace's goals.
  const bool below_workspace =
      seen.path.starts_with("/workspaces/") && seen.path.find('/', std::string_view("/workspaces/").size()) != std::string::npos;
  if (below_workspace) {
    const Session* session = session_of(seen.cookie);
    if (session == nullptr) return session_rejected();
    return goals_.answer(session->user_id, seen.method, seen.path, seen.query, seen.body, seen.idempotency_key);
  }
  if (get && seen.path.starts_with("/workspaces/")) return workspace(seen);
  if (get && seen.path == "/auth/captcha/challenge") return challenge(request);
  if (!get && seen.path == "/auth/send-code") return send_code(body);
  if (!get && seen.path == "/auth/login") return code_sign_in(body);
  if (!get && seen.path == "/auth/password/login") return password_sign_in(body);
  if (!get && seen.path == "/auth/password/recovery") return recovery(body);
  if (!get && seen.path == "/auth/password/complete") return complete_password(seen, body);
  if (!get && seen.path == "/auth/logout") return logout(seen);
  // A known path with the wrong method lands here too, for example GET "/auth/login".
  return refused(404, "接口不存在");
}

// hold_ is reset as soon as one request matches, so only that first request waits. It proceeds
// after kHoldLimit whether or not it was released.
void AccountService::wait_if_held(const Route& route) {
  std::unique_lock lock(mutex_);
  if (hold_ != route) return;
  hold_.reset();
  holding_ = true;
  hold_changed_.notify_all();
  hold_changed_.wait_for(lock, kHoldLimit, [&] { return hold_released_; });
}

void AccountService::handle(const httplib::Request& request, httplib::Response& response) {
  SeenRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  // request.path has no query, so the query is cut from the raw target after the first '?'.
  if (auto mark = request.target.find('?'); mark != std::string::npos) seen.query = request.target.substr(mark + 1);
  seen.cookie = request.get_header_value("Cookie");
  seen.user_agent = request.get_header_value("User-Agent");
  seen.content_type = request.get_header_value("Content-Type");
  seen.idempotency_key = request.get_header_value("Idempotency-Key");
  seen.body = request.body;
  const Route route(seen.method, seen.path);

  std::function<void(const SeenRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The request is logged before the hook and the hold run, so a held request already appears in
    // requests() and count().
    seen_.push_back(seen);
    hook = hook_;
  }
  // The hook runs outside the lock, so it may call requests() or count() without deadlocking.
  if (hook) hook(seen);
  wait_if_held(route);

  CannedReply reply;
  {
    std::lock_guard lock(mutex_);
    // One-shot replies come first, in queue order. A drained queue falls through to the canned
    // reply and then to answer().
    if (auto queued = once_.find(route); queued != once_.end() && !queued->second.empty()) {
      reply = std::move(queued->second.front());
      queued->second.pop_front();
    } else if (auto found = canned_.find(route); found != canned_.end()) {
      reply = found->second;
    } else {
      reply = answer(seen, request);
    }
  }
  // The reply is sent outside the lock, so a delay or stall in one reply does not block other
  // requests.
  send(reply, response);
}

void install_account_service(ServiceHost& host) {
  // One instance for the process, built on the first call. Calling this again adds the same
  // service's routes to another host, and the hosts share its state.
  static AccountService service;
  service.install(host);
}

}  // namespace quarvel::fake
