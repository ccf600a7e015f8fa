// The terminal permission's rows in a real account database file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent_store/chat_store_fixture.hpp"
#include "local_agent_store/terminal_grants.hpp"

namespace quarvel {
namespace {

class TerminalGrants : public test::ChatStoreTest {
 protected:
  // Unwraps the result, so a database error fails the test instead of reading as not granted.
  bool granted(const std::string& workspace) { return test::must(terminal_granted(connection(), workspace)); }
};

TEST_F(TerminalGrants, OneRowPerWorkspaceThatLastsUntilWithdrawn) {
  EXPECT_FALSE(granted(kWorkspace));
  // Withdrawing without a grant succeeds and writes nothing.
  test::must(set_terminal_grant(connection(), kWorkspace, false));  // nothing to withdraw
  test::must(set_terminal_grant(connection(), kWorkspace, true));
  // A repeated grant keeps one row for the workspace, as the query below checks.
  test::must(set_terminal_grant(connection(), kWorkspace, true));
  EXPECT_EQ(rows("SELECT workspace_id FROM local_terminal_grants"), std::vector<std::string>{kWorkspace});
  EXPECT_TRUE(granted(kWorkspace));
  EXPECT_FALSE(granted(kOtherWorkspace));

  reopen();  // as after a restart
  // The grant lives in the file, so it survives reopening.
  EXPECT_TRUE(granted(kWorkspace));
  test::must(set_terminal_grant(connection(), kWorkspace, false));
  EXPECT_FALSE(granted(kWorkspace));
  // Withdrawing deletes the row instead of flagging it.
  EXPECT_EQ(rows("SELECT count(*) FROM local_terminal_grants"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace quarvel
