// Tool events in a real account database, and what the page receives for them.
#include "local_agent/turn/tool_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/account_database.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// A real account database with chat "c" and a running turn "t" in workspace "w"; every event here
// targets that turn.
class ToolEvents : public ::testing::Test {
 protected:
  ToolEvents() {
    auto db = open_account_database(test::make_temp_dir("tool-events") / "workspace.sqlite", clock_);
    if (!db) throw std::runtime_error(db.error());
    connection_ = std::make_shared<AccountConnection>(std::move(*db));
    exec("INSERT INTO local_agent_chats(id,workspace_id,title,auto_title,chat_kind,revision,created_at,updated_at) "
         "VALUES('c','w','',1,'chat',0,0,0)");
    exec("INSERT INTO local_agent_turns(id,workspace_id,chat_id,user_text,attachments,status,created_at) "
         "VALUES('t','w','c','hi','[]','running',0)");
  }

  // ASSERT inside a void helper ends only the helper, not the test.
  void exec(const std::string& sql) {
    auto db = connection_->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec(sql)) << sql;
  }
  // Events of turn "t" in insertion order; an unreadable column shows as "?".
  std::vector<std::string> stored() {
    std::vector<std::string> events;
    auto db = connection_->lock();
    auto rows = (*db)->prepare("SELECT event FROM local_agent_tool_events WHERE turn_id='t' ORDER BY rowid");
    while (rows && rows->step().value_or(false)) events.push_back(rows->column_text(0).value_or("?"));
    return events;
  }
  // Sends record into sent_, or fail as a closed page while page_gone_ is set.
  Channel channel() {
    return Channel(1, [this](ChannelId, std::string_view text) -> Status {
      if (page_gone_) return fail("the page is gone");
      sent_.emplace_back(text);
      return {};
    });
  }
  // A fresh Channel per call; the content offset defaults to 0.
  Status record(const ToolEvent& event, std::uint64_t offset = 0) {
    return record_tool_event(*connection_, clock_, channel(), turn_, offset, event);
  }

  ManualClock clock_;
  std::shared_ptr<AccountConnection> connection_;
  const ToolEventTurn turn_{"w", "c", "t"};
  bool page_gone_ = false;
  std::vector<std::string> sent_;
};

TEST_F(ToolEvents, StoredInKeyOrderAndSentAfterType) {
  // "at" is the clock's time in milliseconds, here its start plus 250; both events share it
  // because the clock does not move between them.
  clock_.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(record(ToolEvent{"write", "op-1", "started", std::nullopt}, 5));
  ASSERT_TRUE(record(ToolEvent{"write", "op-1", "completed", Json{{"path", "笔记.md"}}}, 7));
  // Stored keys are in sorted order and an absent result has no key; the page gets the same object
  // with "type":"tool" first.
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          R"({"at":1735689600250,"contentOffset":5,"name":"write","operationId":"op-1","status":"started"})",
                          R"({"at":1735689600250,"contentOffset":7,"name":"write","operationId":"op-1",)"
                          R"("result":{"path":"笔记.md"},"status":"completed"})"}))
      << "no result: no key at all";
  EXPECT_EQ(sent_, (std::vector<std::string>{
                       R"({"type":"tool","at":1735689600250,"contentOffset":5,"name":"write","operationId":"op-1",)"
                       R"("status":"started"})",
                       R"({"type":"tool","at":1735689600250,"contentOffset":7,"name":"write","operationId":"op-1",)"
                       R"("result":{"path":"笔记.md"},"status":"completed"})"}));
}

TEST_F(ToolEvents, AtMost256EventsPerTurn) {
  // Events 0–254 plus "op-255" make 256, all accepted; the 257th is refused, not sent, and not
  // stored.
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(record(ToolEvent{"read", "op-" + std::to_string(i), "started", std::nullopt})) << i;
  }
  ASSERT_TRUE(record(ToolEvent{"read", "op-255", "started", std::nullopt})) << "the 256th is stored";
  const std::size_t sent = sent_.size();
  auto refused = record(ToolEvent{"read", "op-256", "started", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法保存工具记录，回答已结束或执行次数超限");
  EXPECT_EQ(sent_.size(), sent) << "nothing is sent for a refused event";
  EXPECT_EQ(stored().size(), 256u);
}

TEST_F(ToolEvents, OnlyWhileTheTurnRuns) {
  // A finished turn and an unknown turn id both get the same refusal as an over-limit turn.
  exec("UPDATE local_agent_turns SET status='completed' WHERE id='t'");
  auto refused = record(ToolEvent{"read", "op", "completed", Json::object()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法保存工具记录，回答已结束或执行次数超限");
  EXPECT_TRUE(sent_.empty());
  auto elsewhere = record_tool_event(*connection_, clock_, channel(), ToolEventTurn{"w", "c", "no such turn"}, 0,
                                     ToolEvent{"read", "op", "started", std::nullopt});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), "无法保存工具记录，回答已结束或执行次数超限");
}

TEST_F(ToolEvents, TheStoredTextIsAtMost262144Bytes) {
  // {"at":N,"contentOffset":0,"name":"x","operationId":"o","result":"PAD","status":"completed"}
  const ToolEvent empty{"x", "o", "completed", Json("")};
  // `frame` is the serialized size with an empty result string, so padding with 262,144 − frame
  // ASCII bytes lands exactly on the limit; e.g. a 90-byte frame needs 262,054 'a's.
  const std::size_t frame = write_json(tool_event_object(empty, 1735689600000, 0)).size();
  const ToolEvent fits{"x", "o", "completed", Json(std::string(262'144 - frame, 'a'))};
  ASSERT_EQ(write_json(tool_event_object(fits, 1735689600000, 0)).size(), 262'144u);
  ASSERT_TRUE(record(fits));
  // One byte more than the limit is refused; the counts stay at the single stored and sent event.
  const ToolEvent over{"x", "o", "completed", Json(std::string(262'145 - frame, 'a'))};
  auto refused = record(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "工具执行记录无效或过长");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ToolEvents, AGonePageLeavesTheEventStored) {
  page_gone_ = true;
  auto unseen = record(ToolEvent{"read", "op", "started", std::nullopt});
  ASSERT_FALSE(unseen.has_value());
  EXPECT_EQ(unseen.error(), "对话窗口已关闭");
  // The event is stored before sending, so a closed page fails the call but keeps the row.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ToolEvents, APoisonedConnectionStoresNothing) {
  // An exception thrown while the lock is held poisons the connection; every later record fails
  // with the poisoned-lock text and sends nothing.
  try {
    auto db = connection_->lock();
    throw std::runtime_error("a writer failed inside");
  } catch (const std::runtime_error&) {
  }
  auto refused = record(ToolEvent{"read", "op", "started", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace quarvel
