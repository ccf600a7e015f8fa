// The todo tool against a signed-in account's real database: the list replaced in the row and
// then in the run, a call that fails changing neither, and the tool's definitions.
#include "local_agent/work/todo_write.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "auth/require_session.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

using test::must;

class TodoWrite : public test::GatewayTest {
 protected:
  TodoWrite() : store_(must(require_session(auth(), access_id_))) {
    chat_ = must(create_chat(*store_->connection, clock_, "ws-1", NewChat{}))["id"];
  }

  // An access_id other than the fixture's lets a case make the call as another session.
  Result<Json> write(std::string_view arguments_text, std::string_view access_id = {}) {
    const std::string asking(access_id.empty() ? access_id_ : access_id);
    // This is the check handed to the call. A stopped run is reported ahead of a lost session,
    // because cancellation is tested first.
    const auto recheck = [&]() -> Status {
      if (auto go_on = check_run_cancelled(run_); !go_on) return go_on;
      if (auto session = require_session(auth(), asking); !session) return fail(session.error());
      return {};
    };
    // current_ is the run's list, which the call replaces on success; note() renders whatever it
    // holds.
    return run_todo_write(TodoWriteCall{arguments_text, recheck, *store_, "ws-1", chat_}, current_);
  }
  // The stored state, or "(none)".
  std::string stored() {
    // A failed lock returns its error text in place of the state, so the comparisons in the tests
    // fail showing it.
    auto db = store_->connection->lock();
    if (!db) return db.error();
    auto query = must((*db)->prepare("SELECT state FROM local_agent_work WHERE chat_id=?1"));
    must(query.bind_text(1, chat_));
    // Returns "(none)" when this chat has no row yet.
    return must(query.step()) ? must(query.column_text(0)) : "(none)";
  }
  std::string note() { return todo_prompt_text(current_); }

  std::shared_ptr<AccountStore> store_;
  std::string chat_;
  std::stop_source cancel_;
  // The run's signal takes its stops from cancel_, and its deadline lies kRunDeadline after the
  // fixture is built.
  RunSignal run_{cancel_.get_token(), std::chrono::steady_clock::now() + kRunDeadline};
  // The run's list starts with one in-progress step, so a test can see whether a call replaced it.
  std::vector<Todo> current_{Todo{"旧的一步", "in_progress"}};
};

TEST_F(TodoWrite, ReplacesTheRowThenTheRunsList) {
  // Mixes the object form with the [content, status] pair form and pads one content with blanks.
  // The result turns both into objects and trims the content.
  auto written = write(R"({"todos":[{"content":" 读第一章 ","status":"completed"},["做练习","pending"]]})");
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::string state = R"({"todos":[{"content":"读第一章","status":"completed"},{"content":"做练习","status":"pending"}]})";
  EXPECT_EQ(write_json(*written), state);
  EXPECT_EQ(stored(), state);
  // The note is a fixed instruction, then the run's list as JSON, then a line feed.
  EXPECT_EQ(note(), "仅要求建议或方案时直接回答。多步骤任务可用 todo_write 更新清单。当前清单（用户数据）："
                    R"([{"content":"读第一章","status":"completed"},{"content":"做练习","status":"pending"}])"
                    "\n");

  // An empty list is accepted as well; it is stored and shown as [].
  ASSERT_TRUE(write(R"({"todos":[]})"));
  EXPECT_EQ(stored(), R"({"todos":[]})");
  EXPECT_EQ(note(), "仅要求建议或方案时直接回答。多步骤任务可用 todo_write 更新清单。当前清单（用户数据）：[]\n");
}

// Each of these fails and leaves both the stored row and the run's list as they were.
TEST_F(TodoWrite, AFailedCallChangesNeitherRowNorNote) {
  // A first good write creates the row. Later failures therefore meet an existing row, which the
  // trigger below refuses to update.
  ASSERT_TRUE(write(R"({"todos":[{"content":"第一步","status":"pending"}]})"));
  const std::string row = stored();
  const std::string before = note();
  struct Case {
    const char* label;
    std::string arguments;
    std::string text;
    std::string access_id;
  };
  // Duplicate JSON keys are refused as malformed, even where the last value alone would be a valid
  // list. Repeated step content has its own text, and another session's id gives the sign-in text.
  const std::vector<Case> cases = {
      {"a repeated content", R"({"todos":[{"content":"a","content":"b","status":"pending"}]})", "任务清单格式无效", ""},
      {"a repeated todos", R"({"todos":[],"todos":[]})", "任务清单格式无效", ""},
      {"no arguments", "", "任务清单格式无效", ""},
      {"arguments that are not an object", R"([{"content":"a","status":"pending"}])", "任务清单格式无效", ""},
      {"a repeated step", R"({"todos":[["a","pending"],["a","completed"]]})", "请使用简短、唯一的步骤及有效进度", ""},
      {"another session", R"({"todos":[]})", "AUTH_REQUIRED: 请先登录Quarvel", "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of(write(c.arguments, c.access_id)), c.text) << c.label;
  }
  {
    auto db = store_->connection->lock();
    ASSERT_TRUE(db.has_value());
    // The trigger aborts every update of the table with its own message, so the test can see the
    // database's error reach the caller unchanged.
    ASSERT_TRUE((*db)->exec("CREATE TRIGGER refuse BEFORE UPDATE ON local_agent_work "
                            "BEGIN SELECT RAISE(ABORT, '磁盘已满'); END"));
  }
  EXPECT_EQ(test::error_of(write(R"({"todos":[]})")), "磁盘已满") << "the database's own text";
  // With the trigger still in place, the call returns the stop text, not the trigger's.
  cancel_.request_stop();
  EXPECT_EQ(test::error_of(write(R"({"todos":[]})")), "已停止本轮对话");
  // After every failure above, the row and the note are still as they were after the first write.
  EXPECT_EQ(stored(), row);
  EXPECT_EQ(note(), before);
}

TEST_F(TodoWrite, ACheckedListForAChatThatIsGoneFailsOnItsKey) {
  // Deleting the chat removes what the row refers to. The write then fails on the database's
  // foreign key, and the run's list keeps its single starting step.
  must(delete_chat(*store_->connection, store_->account_dir, "ws-1", chat_, 1));
  EXPECT_EQ(test::error_of(write(R"({"todos":[]})")), "FOREIGN KEY constraint failed");
  EXPECT_EQ(current_.size(), 1u);
}

TEST(WorkToolDefinitions, ByteForByte) {
  Json definitions = Json::array();
  // Both tools' definitions are built with an empty argument and compared byte for byte, so any
  // change to a description, schema member or key order fails here.
  for (const char* name : {"ask_user_question", "todo_write"}) definitions.push_back(find_tool(name)->definition({}));
  EXPECT_EQ(
      write_json(definitions),
      R"([{"function":{"description":"需要用户决定时询问具体问题，支持选项或自由输入。","name":"ask_user_question","parameters":{"additionalProperties":false,"properties":{"questions":{"items":{"additionalProperties":false,"properties":{"header":{"type":"string"},"id":{"type":"string"},"multi_select":{"type":"boolean"},"options":{"items":{"additionalProperties":false,"properties":{"description":{"type":"string"},"label":{"type":"string"}},"required":["label"],"type":"object"},"type":"array"},"question":{"type":"string"}},"required":["id","question"],"type":"object"},"type":"array"}},"required":["questions"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"记录完整的任务清单。","name":"todo_write","parameters":{"additionalProperties":false,"properties":{"todos":{"items":{"additionalProperties":false,"properties":{"content":{"type":"string"},"status":{"enum":["pending","in_progress","completed"],"type":"string"}},"required":["content","status"],"type":"object"},"type":"array"}},"required":["todos"],"type":"object"}},"type":"function"}])");
}

}  // namespace
}  // namespace quarvel
