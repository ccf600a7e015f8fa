// The skill commands' work through the command frame in-process, where the test can end the
// session between the workspace gate and the frame's second session check.
#include "local_agent/extensions/skill_page_work.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "auth/account_command.hpp"
#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/auth_fixture.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

// Runs save_page_skill through run_account_job in-process, without the command host, for a
// signed-in u1.
class SkillPageWork : public ::testing::Test {
 protected:
  SkillPageWork() {
    accounts_.add_session("test-session", "u1");
    accounts_.install(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    account_ = std::make_unique<test::AuthFixture>(services_.base_url());
    access_id_ = test::sign_in(*account_->auth, "u1");
  }
  ~SkillPageWork() override { services_.stop(); }

  fake::AccountService accounts_;
  fake::ServiceHost services_;
  std::unique_ptr<test::AuthFixture> account_;
  std::string access_id_;

  // The job runs behind the workspace gate for w1 and works on the store the session gives it.
  Result<Json> save(std::string_view name, std::string_view description, std::string_view instructions) {
    const AccountCall who{account_->auth, access_id_, AccountGate::workspace, "w1"};
    return run_account_job(who, {}, [&](AccountStore& store, const AccountCall& caller) {
      return save_page_skill(*store.connection, caller.workspace_id, name, description, instructions);
    });
  }
};

// Holding the connection's lock makes the save wait at the database after passing its gate. The
// test then ends the session, and the save must answer with the sign-in error yet keep the skill
// it wrote.
TEST_F(SkillPageWork, ASaveWhoseSessionEndsMeanwhileAnswersTheGateAndKeepsTheSkill) {
  AuthState& auth = *account_->auth;
  auto store = require_session(auth, access_id_);
  ASSERT_TRUE(store.has_value());
  std::shared_ptr<AccountConnection> connection = (*store)->connection;
  std::future<Result<Json>> saving;
  {
    // The save passes its gate, then waits here for the database.
    auto held = connection->lock();
    ASSERT_TRUE(held.has_value());
    saving = std::async(std::launch::async, [&] {
      return save("essay", "写作文时用", "1. 列提纲");
    });
    // The single membership request for w1 shows the save is inside the gate. Taking and dropping
    // workspace_check next waits until the gate has finished its last session check.
    ASSERT_TRUE(test::eventually([&] { return accounts_.count("GET", "/workspaces/w1") == 1; }));
    // The gate holds this lock from its membership request to its last session check.
    { auto passed = (*store)->workspace_check.lock(); }
    // The session ends after the gate and before the frame's second check. The connection lock is
    // released at the closing brace, letting the save reach the database.
    reset_session(auth);
  }
  EXPECT_EQ(test::error_of(saving.get()), "AUTH_REQUIRED: 请先登录Quarvel");
  auto kept = get_personal_skill(*connection, "w1", "essay");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->instructions, "1. 列提纲");
}

// With the session ended before the call, the save is refused and the store has no row for the
// name.
TEST_F(SkillPageWork, NothingIsDoneForASessionThatEndedBefore) {
  AuthState& auth = *account_->auth;
  auto store = require_session(auth, access_id_);
  ASSERT_TRUE(store.has_value());
  reset_session(auth);
  EXPECT_EQ(test::error_of(save("essay", "d", "i")), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(test::error_of(get_personal_skill(*(*store)->connection, "w1", "essay")), "当前空间找不到这个技能");
}

// Only library catalogue ids can be installed. A built-in id, a user's own name, a trailing space
// and an empty name all get the same refusal.
TEST(InstallableSkill, IsALibraryRowOnly) {
  EXPECT_EQ((*installable_skill("library:report"))->id, "library:report");
  for (const char* name : {"builtin:word", "my-skill", "library:report ", ""}) {
    EXPECT_EQ(test::error_of(installable_skill(name)), "未找到可安装的技能") << name;
  }
}

}  // namespace
}  // namespace quarvel
