#pragma once
// The account service stand-in on a loopback port, with account state pointed at it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/clock.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/auth_fixture.hpp"

namespace quarvel::test {

class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest() {
    service_.install(host_);
    if (!host_.start()) throw std::runtime_error("cannot bind a loopback port");
    account_ = std::make_unique<AuthFixture>(host_.base_url(), clock_);
  }
  // The client's kept-alive connection goes first, so the server stops at once.
  ~AccountServiceTest() override {
    account_.reset();
    host_.stop();
  }

  AuthState& auth() { return *account_->auth; }

  ManualClock clock_;
  fake::AccountService service_;
  fake::ServiceHost host_;
  std::unique_ptr<AuthFixture> account_;
};

}  // namespace quarvel::test
