// The memory work of a turn's tool call and of a page's command, in process against the
// account service stand-in: the workspace gate (its renewal of a due session, its check of
// the membership) before the work, a stop after the gate, and a sign-out in the middle of a
// save.
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>

#include "auth/account_command.hpp"
#include "auth/require_session.hpp"
#include "auth/sign_out.hpp"
#include "common/file_ops.hpp"
#include "common/hashes.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent/memory/memory_tools.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/tools/turn_tool_call.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Json kTopic = Json{{"name", "python-goal"}, {"type", "user"}, {"description", "d"}, {"content", "c"}};

class MemoryTask : public test::GatewayTest {
 protected:
  MemoryTask() {
    auto store = require_session(auth(), access_id_);
    if (!store) throw std::runtime_error(store.error());
    store_ = *store;
  }

  fs::path memory_path() const { return store_->account_dir / sha256_hex("ws-1") / "agent-memory"; }

  // A page's command for workspace "ws-1".
  AccountCall who() { return AccountCall{shared_auth(), access_id_, AccountGate::workspace, "ws-1"}; }

  // A memory tool called in a turn in "ws-1", through its entry as the turn lends it.
  Result<Json> tool_call(std::string_view tool, const Json& arguments) {
    return test::call_in_turn({shared_auth(), access_id_, store_, "ws-1", ""}, tool, arguments, run_);
  }

  // From now on the service no longer counts the user as a member of "ws-1".
  void remove_from_workspace() {
    account_service_.reply(
        "GET", "/workspaces/ws-1",
        fake::json_reply(200, Json{{"success", true},
                                   {"data",
                                    {{"id", "ws-1"}, {"status", "ACTIVE"}, {"membership", {{"status", "REMOVED"}}}}}}));
  }
  std::size_t renewals() const { return account_service_.count("GET", "/auth/session"); }

  std::shared_ptr<AccountStore> store_;
  std::stop_source cancel_;
  RunSignal run_{cancel_.get_token(), std::chrono::steady_clock::now() + kRunDeadline};
};

TEST_F(MemoryTask, ToolCallPassesTheWorkspaceGateThenTheRunsCheckOnceBeforeTheWork) {
  auto written = memory_tool_task(auth(), access_id_, "ws-1", run_, MemoryAction::write, kTopic);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(fs::exists(memory_path() / "python-goal.md"));

  EXPECT_EQ(test::error_of(memory_tool_task(auth(), "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4", "ws-1", run_,
                                            MemoryAction::remove, kTopic)),
            test::texts::kSignInRequired);
  cancel_.request_stop();
  EXPECT_EQ(test::error_of(memory_tool_task(auth(), access_id_, "ws-1", run_, MemoryAction::remove, kTopic)),
            "已停止本轮对话");
  EXPECT_TRUE(fs::exists(memory_path() / "python-goal.md")) << "neither a stopped run nor a stranger deletes";
}

TEST_F(MemoryTask, ACallLateInALongTurnRenewsTheSession) {
  clock_.advance(60s);
  ASSERT_TRUE(tool_call("memory_write", kTopic).has_value());
  EXPECT_EQ(renewals(), 1u) << "due at 60 s";

  // Past 300 s the session alone no longer passes; renewed, it does.
  clock_.advance(400s);
  auto read = tool_call("memory_read", kTopic);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)["content"], "c");
  EXPECT_EQ(renewals(), 2u);
  EXPECT_TRUE(require_session(auth(), access_id_).has_value());
}

TEST_F(MemoryTask, AMemberRemovedFromTheWorkspaceMidTurnNoLongerReachesItsMemory) {
  ASSERT_TRUE(tool_call("memory_write", kTopic).has_value());
  remove_from_workspace();
  clock_.advance(30s);  // past the membership's cache, not yet due for renewal
  const Json other{{"name", "other"}, {"type", "user"}, {"description", "d"}, {"content", "c"}};
  for (const auto& [tool, arguments] : {std::pair{"memory_write", other}, std::pair{"memory_read", kTopic},
                                        std::pair{"memory_delete", kTopic}}) {
    EXPECT_EQ(test::error_of(tool_call(tool, arguments)), test::texts::kWorkspaceNotAccessible) << tool;
  }
  EXPECT_FALSE(fs::exists(memory_path() / "other.md"));
  EXPECT_TRUE(fs::exists(memory_path() / "python-goal.md"));
}

TEST_F(MemoryTask, TheWorkspaceGateComesBeforeTheRunsStop) {
  cancel_.request_stop();
  remove_from_workspace();
  EXPECT_EQ(test::error_of(tool_call("memory_write", kTopic)), test::texts::kWorkspaceNotAccessible);
  account_service_.clear_replies();
  clock_.advance(400s);
  EXPECT_EQ(test::error_of(tool_call("memory_write", kTopic)), "已停止本轮对话");
  EXPECT_EQ(renewals(), 1u) << "the gate renewed the session first";
  EXPECT_FALSE(fs::exists(memory_path()));
}

// Signs the user out just before the topic's new bytes are moved into place.
class SignOutAtRename : public FileOps {
 public:
  explicit SignOutAtRename(AuthState& auth) : auth_(auth) {}
  Status rename_at(int dir, const std::string& from, const std::string& to, const std::string& folder) override {
    if (!signed_out_) signed_out_ = sign_out(auth_).has_value();
    return FileOps::rename_at(dir, from, to, folder);
  }
  bool signed_out_ = false;

 private:
  AuthState& auth_;
};

TEST_F(MemoryTask, ASaveWhoseSessionEndsMeanwhileIsWrittenAndAnsweredWithTheGatesText) {
  const fs::path folder = memory_path();
  SignOutAtRename ops(auth());
  auto saved = run_account_job(who(), {}, [&](AccountStore& store, const AccountCall& who) {
    return run_memory_tool(store, who.workspace_id, MemoryAction::write, kTopic, ops);
  });
  EXPECT_TRUE(ops.signed_out_);
  EXPECT_EQ(test::error_of(saved), test::texts::kSignInRequired);
  EXPECT_TRUE(fs::exists(folder / "python-goal.md")) << "the save took effect";
  EXPECT_TRUE(fs::exists(folder / "MEMORY.md"));
}

TEST_F(MemoryTask, AFailedWorkAnswersWithItsOwnText) {
  bool ran = false;
  auto failed = run_account_job(who(), {}, [&](AccountStore&, const AccountCall&) -> Result<Json> {
    ran = true;
    (void)sign_out(auth());
    return fail("工作失败");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(test::error_of(failed), "工作失败");
}

}  // namespace
}  // namespace quarvel
