#include "support/signed_in_host.hpp"

#include <stdexcept>

#include "auth/account_key.hpp"
#include "support/eventually.hpp"

namespace quarvel::test {

SignedInHost::SignedInHost() {
  accounts_.add_session("host-session", "u1");
  accounts_.install(services_);
  if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
  base_env_ = std::make_unique<ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
  host_ = std::make_unique<CommandHostClient>();
  auto status = host_->answer(host_->host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
  // Both no answer at all and an answer without ok throw, so a test never starts signed out.
  if (!status || !status->contains("ok")) throw std::runtime_error("no session: " + status.value_or(Json()).dump());
  access_id_ = (*status)["ok"]["accessId"];
}

SignedInHost::~SignedInHost() {
  host_.reset();
  services_.stop();
}

Json SignedInHost::run(const std::string& command, const Json& arguments) {
  // The missing marker has neither ok nor err, so ok() and err() both fail their expectation on
  // it.
  return host_->run(command, arguments).value_or(Json{{"missing", "no answer in time"}});
}

Json SignedInHost::ok(const std::string& command, const Json& arguments) {
  const Json answer = run(command, arguments);
  EXPECT_TRUE(answer.contains("ok")) << command << " " << arguments.dump() << " -> " << answer.dump();
  return answer.value("ok", Json());
}

std::string SignedInHost::err(const std::string& command, const Json& arguments) {
  const Json answer = run(command, arguments);
  EXPECT_TRUE(answer.contains("err")) << command << " " << arguments.dump() << " -> " << answer.dump();
  // A missing answer also yields (succeeded), and the failed expectation's message tells the two
  // cases apart.
  return answer.contains("err") ? answer["err"].get<std::string>() : "(succeeded)";
}

void SignedInHost::answer_dialog(const std::string& kind, const Json& answer, bool hold) {
  // ASSERT_TRUE returns from this helper only; the calling test goes on with the failure recorded.
  ASSERT_TRUE(host_->answer(host_->host("dialog", Json{{"kind", kind}, {"answer", answer}, {"hold", hold}})));
}

Json SignedInHost::dialogs() { return host_->answer(host_->host("dialogs")).value_or(Json::object()).value("ok", Json()); }

Json SignedInHost::sign_out_during_dialog(const std::string& command, const Json& arguments) {
  // call returns the request's id without waiting, so the dialog can be watched and the session
  // ended while the command is still pending.
  const int id = host_->call(command, arguments);
  if (!eventually([&] { return dialogs().size() == 1; })) return Json{{"missing", "the dialog was never shown"}};
  // Sign-out comes before the release, so the held dialog answers only once the session is gone.
  if (!host_->answer(host_->call("auth_logout")) || !host_->answer(host_->host("release_dialogs"))) {
    return Json{{"missing", "the host did not answer"}};
  }
  return host_->answer(id).value_or(Json{{"missing", "no answer in time"}});
}

std::filesystem::path SignedInHost::account_dir() {
  auto profile = host_->answer(host_->host("profile"));
  if (!profile || !profile->contains("ok")) throw std::runtime_error("no profile folder");
  return std::filesystem::path((*profile)["ok"]["profileDir"]) / "accounts" / account_key(services_.base_url(), "u1");
}

}  // namespace quarvel::test
