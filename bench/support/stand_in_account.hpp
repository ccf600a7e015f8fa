#pragma once
// A signed-in account against the stand-in account service and model gateway on loopback,
// for benchmarks that time a run up to its first gateway request: "bench-user" with the
// session "bench-session", its profile below the benchmark's folder, a manual clock, and
// QUARVEL_GATEWAY_BASE pointed at the gateway.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "auth/auth_state.hpp"
#include "auth/open_account_store.hpp"
#include "auth/require_session.hpp"
#include "auth/service_base.hpp"
#include "auth/service_client.hpp"
#include "common/clock.hpp"
#include "platform/credential_store_memory.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"
#include "support/must.hpp"

namespace quarvel::bench {

// Members in this order: the host stops before what its handlers use goes, the account's
// state goes before the clock it reads.
struct StandInAccount {
  fake::AccountService service;
  std::shared_ptr<fake::ModelGateway> gateway = std::make_shared<fake::ModelGateway>();
  // The steady clock's count when the gateway last heard a request, before it answers.
  std::atomic<std::chrono::steady_clock::rep> gateway_hit{0};
  fake::ServiceHost host;
  ManualClock clock;
  std::shared_ptr<AuthState> auth;
  std::string access;
  std::shared_ptr<AccountStore> store;

  // When the gateway first heard a request after `after` (a gateway_hit read before the
  // call); the benchmark ends when none comes within 10 s.
  std::chrono::steady_clock::time_point wait_for_gateway_hit(std::chrono::steady_clock::rep after,
                                                             const char* where) const {
    using SteadyClock = std::chrono::steady_clock;
    const auto limit = SteadyClock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto hit = gateway_hit.load();
      if (hit > after) return SteadyClock::time_point(SteadyClock::duration(hit));
      if (SteadyClock::now() > limit) {
        std::fprintf(stderr, "the gateway heard nothing (%s)\n", where);
        std::exit(2);
      }
      std::this_thread::yield();
    }
  }
};

// Starts the stand-ins and signs the account in, with its profile below `folder`; ends the
// benchmark when the stand-ins cannot start.
inline std::unique_ptr<StandInAccount> start_stand_in_account(const std::filesystem::path& folder) {
  auto account = std::make_unique<StandInAccount>();
  StandInAccount* self = account.get();
  self->service.install(self->host);
  self->host.server().Post(fake::kChatCompletionsRoute, [self](const httplib::Request& request,
                                                               httplib::Response& response) {
    self->gateway_hit.store(std::chrono::steady_clock::now().time_since_epoch().count());
    self->gateway->handle(request, response);
  });
  if (!self->host.start()) std::exit(2);
  setenv("QUARVEL_GATEWAY_BASE", self->host.base_url().c_str(), 1);
  self->service.add_session("bench-session", "bench-user");

  self->auth = std::make_shared<AuthState>(
      must(check_service_base(self->host.base_url())), folder, folder / "files", must(make_service_client()),
      must(open_credential_entry(std::make_shared<MemoryCredentialStore>(), "bench")), self->clock);
  const Json confirmed{{"success", true}, {"user", {{"id", "bench-user"}}}};
  const Json status = must(open_account_store(*self->auth, confirmed, std::string("sessionId=bench-session"), 0));
  self->access = status["accessId"].get<std::string>();
  self->store = must(require_session(*self->auth, self->access));
  return account;
}

}  // namespace quarvel::bench
