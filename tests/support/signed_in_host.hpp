#pragma once
// The headless command host with a session of user "u1", as after a sign-in, against the
// account service stand-in on loopback (which confirms that user's membership of any
// workspace); and the answers of its calls as tests read them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/command_host_client.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::test {

class SignedInHost : public ::testing::Test {
 protected:
  SignedInHost();
  ~SignedInHost() override;

  // The answer line of a call ({"missing": ...} when none came in time).
  Json run(const std::string& command, const Json& arguments);
  // The value of a call that must succeed (null, with a failed expectation, otherwise).
  Json ok(const std::string& command, const Json& arguments);
  // The error text of a call that must fail ("(succeeded)" otherwise).
  std::string err(const std::string& command, const Json& arguments);

  // Queues the answer of the next dialog of this kind; `hold` keeps it open until released.
  void answer_dialog(const std::string& kind, const Json& answer, bool hold = false);
  // The dialogs shown so far.
  Json dialogs();
  // Calls `command`, whose dialog (scripted with `hold`) is the first shown; signs out while
  // it is open, then lets it answer. The call's answer line.
  Json sign_out_during_dialog(const std::string& command, const Json& arguments);
  // The signed-in account's folder below the host's profile folder.
  std::filesystem::path account_dir();

  fake::AccountService accounts_;
  fake::ServiceHost services_;
  std::unique_ptr<ScopedEnv> base_env_;
  std::unique_ptr<CommandHostClient> host_;
  std::string access_id_;
};

}  // namespace quarvel::test
