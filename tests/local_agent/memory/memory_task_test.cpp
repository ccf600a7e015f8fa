// The memory work of a turn's tool call and of a page's command, in process against the
// account service stand-in: the gate before the work, a stop before it, and a sign-out in
// the middle of a save.
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "auth/account_command.hpp"
#include "auth/require_session.hpp"
#include "auth/sign_out.hpp"
#include "common/file_ops.hpp"
#include "common/hashes.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent/memory/memory_tools.hpp"
#include "local_agent/run/runs.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

const Json kTopic = Json{{"name", "python-goal"}, {"type", "user"}, {"description", "d"}, {"content", "c"}};

class MemoryTask : public test::GatewayTest {
 protected:
  fs::path memory_path() {
    auto store = require_session(auth(), access_id_);
    if (!store) throw std::runtime_error(store.error());
    return (*store)->account_dir / sha256_hex("ws-1") / "agent-memory";
  }

  // A page's command for workspace "ws-1".
  AccountCall who() { return AccountCall{shared_auth(), access_id_, AccountGate::workspace, "ws-1"}; }

  std::stop_source cancel_;
  RunSignal run_{cancel_.get_token(), std::chrono::steady_clock::now() + kRunDeadline};
};

TEST_F(MemoryTask, ToolCallChecksTheRunAndTheSessionOnceBeforeTheWork) {
  auto store = require_session(auth(), access_id_);
  ASSERT_TRUE(store.has_value()) << store.error();
  std::string asking = access_id_;
  const auto recheck = [&]() -> Status {
    if (auto go_on = check_run_cancelled(run_); !go_on) return go_on;
    if (auto session = require_session(auth(), asking); !session) return fail(session.error());
    return {};
  };
  auto written = memory_tool_task(**store, "ws-1", recheck, MemoryAction::write, kTopic);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(fs::exists(memory_path() / "python-goal.md"));

  asking = "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";
  EXPECT_EQ(test::error_of(memory_tool_task(**store, "ws-1", recheck, MemoryAction::remove, kTopic)),
            test::texts::kSignInRequired);
  asking = access_id_;
  cancel_.request_stop();
  EXPECT_EQ(test::error_of(memory_tool_task(**store, "ws-1", recheck, MemoryAction::remove, kTopic)),
            "已停止本轮对话");
  EXPECT_TRUE(fs::exists(memory_path() / "python-goal.md")) << "neither a stopped run nor a stranger deletes";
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
