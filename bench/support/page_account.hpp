#pragma once
// A signed-in account reached as the page reaches it: the real dispatch over the headless
// shell, an account database in a folder of the benchmark's own, and a session that never
// ages (a run of many minutes stays signed in without asking a service to renew it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "auth/auth_state.hpp"
#include "auth/open_account_store.hpp"
#include "auth/require_session.hpp"
#include "auth/service_base.hpp"
#include "auth/service_client.hpp"
#include "common/task_pool.hpp"
#include "main/dispatch.hpp"
#include "platform/credential_store_memory.hpp"
#include "platform/headless/headless_app.hpp"

namespace quarvel::bench {

// Real wall time, but a monotonic clock that stands still.
class UnagingClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return start_; }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

inline const UnagingClock& unaging_clock() {
  static const UnagingClock clock;
  return clock;
}

struct PageAccount {
  std::shared_ptr<HeadlessApp> app;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<AccountStore> store;
  std::string access_id;
  std::string workspace;  // the account's first local workspace
  Dispatch dispatch;
};

// Signs "bench-user" in, with its profile (and files) below `profile`.
inline PageAccount sign_in_page_account(const std::filesystem::path& profile) {
  auto base = check_service_base("http://127.0.0.1:9/");
  auto client = make_service_client();
  auto entry = open_credential_entry(std::make_shared<MemoryCredentialStore>(), "bench");
  if (!base || !client || !entry) {
    std::fprintf(stderr, "cannot build the account state\n");
    std::exit(1);
  }
  auto auth = std::make_shared<AuthState>(std::move(*base), profile, profile / "files", std::move(*client),
                                          std::move(*entry), unaging_clock());
  const Json reply{{"success", true}, {"user", {{"id", "bench-user"}}}};
  auto status = open_account_store(*auth, reply, std::string("sessionId=bench"), 0);
  if (!status) {
    std::fprintf(stderr, "sign-in failed: %s\n", status.error().c_str());
    std::exit(1);
  }
  const std::string access_id = (*status)["accessId"];
  auto store = require_session(*auth, access_id);
  auto app = std::make_shared<HeadlessApp>(HeadlessApp::Options{profile, {}});
  app->manage(auth);
  std::string workspace;
  {
    auto db = (*store)->connection->lock();
    auto query = (*db)->prepare("SELECT id FROM workspaces");
    (void)query->step();
    workspace = *query->column_text(0);
  }
  return PageAccount{app, auth, *store, access_id, workspace,
                     make_dispatch([](std::function<void()> task) { async_pool().post(std::move(task)); })};
}

// Calls a command as the page does and waits for its answer.
inline ReplyOutcome call_command(PageAccount& account, const std::string& command, Json args) {
  auto answered = std::make_shared<std::promise<ReplyOutcome>>();
  auto result = answered->get_future();
  Invocation invocation{command, std::move(args), Caller::main_page(), account.app, {},
                        Reply([answered](ReplyOutcome outcome) { answered->set_value(std::move(outcome)); })};
  if (!account.dispatch.invoke(invocation)) {
    std::fprintf(stderr, "no command %s\n", command.c_str());
    std::exit(1);
  }
  return result.get();
}

inline bool succeeded(const ReplyOutcome& outcome) { return std::holds_alternative<Answer>(outcome); }

inline std::string error_of(const ReplyOutcome& outcome) {
  if (const auto* rejected = std::get_if<Rejection>(&outcome)) return rejected->value.dump();
  return "";
}

}  // namespace quarvel::bench
