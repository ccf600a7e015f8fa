// Loading a chat: pages for the chat view, chosen from the newest turn backwards, and the
// history shown to the model, each with its size rules at their edges.
#include <gtest/gtest.h>

#include "local_agent_store/chat_store_fixture.hpp"

namespace quarvel {
namespace {

using test::must;

// 512 KiB for a chat-view page and 384 KiB for the model history.
constexpr std::size_t kPageBudget = 524'288;
constexpr std::size_t kModelBudget = 393'216;

// Counts each turn once by its user message, skipping the answer that shares its turnId.
std::vector<std::string> turn_ids(const Json& loaded) {
  std::vector<std::string> ids;
  for (const Json& message : loaded["messages"]) {
    if (message["role"] == "user") ids.push_back(message["turnId"]);
  }
  return ids;
}

// What the page's size check counts: the chat as built before its messages, the page's
// allowance, and every message as compact JSON.
std::size_t page_size(const Json& loaded) {
  Json chat = loaded;
  chat.erase("messages");
  // The cursor is dropped along with the messages, since neither belongs to the chat as built
  // before its messages.
  chat.erase("olderCursor");
  std::size_t size = chat.dump().size() + 192;
  for (const Json& message : loaded["messages"]) size += message.dump().size();
  return size;
}

// The model budget counts only the messages' compact JSON, with no chat fields or allowance.
std::size_t messages_size(const Json& loaded) {
  std::size_t size = 0;
  for (const Json& message : loaded["messages"]) size += message.dump().size();
  return size;
}

class ChatLoading : public test::ChatStoreTest {
 protected:
  // Each test gets a new chat in kWorkspace.
  ChatLoading() : chat_(create_id()) {}

  std::vector<std::string> make_turns(int count) {
    std::vector<std::string> ids;
    // Each id is a completed turn with numbered question and answer texts, so pages can be checked
    // by content.
    for (int i = 0; i < count; ++i) ids.push_back(turn(chat_, "问" + std::to_string(i), "答" + std::to_string(i)));
    return ids;
  }
  void event(const std::string& turn, const Json& value) {
    must(insert_tool_event(connection(), kWorkspace, chat_, turn, value.dump()));
  }
  // The values are joined straight into the SQL, so the texts used here must not contain a quote.
  // The columns go workspace, chat, turn, id, text.
  void steer(const std::string& turn, const std::string& id, const std::string& text) {
    exec("INSERT INTO local_agent_steering VALUES('cloud-1','" + chat_ + "','" + turn + "','" + id + "','" + text +
         "')");
  }

  std::string chat_;
};

TEST_F(ChatLoading, AChatWithoutTurnsHasAnEmptyPage) {
  const Json loaded = must(page(chat_));
  EXPECT_EQ(loaded["messages"], Json::array());
  EXPECT_TRUE(loaded["olderCursor"].is_null());
  EXPECT_EQ(loaded["workState"], Json::parse(R"({"todos":[]})"));
  EXPECT_TRUE(loaded["workFolder"].is_null());
  // An unbound chat has no projectId key at all, not a null one.
  EXPECT_FALSE(loaded.contains("projectId"));
  EXPECT_EQ(loaded["title"], "新对话");
}

TEST_F(ChatLoading, FortyTurnsComeAsAPageOf32AndOneOf8) {
  const auto ids = make_turns(40);
  const Json newest = must(page(chat_));
  // The newest 32 of 40 are ids 8 to 39, and ids[8], the oldest of them, becomes the cursor.
  EXPECT_EQ(turn_ids(newest), std::vector<std::string>(ids.begin() + 8, ids.end()));
  EXPECT_EQ(newest["olderCursor"], ids[8]);
  const Json older = must(page(chat_, ids[8]));
  EXPECT_EQ(turn_ids(older), std::vector<std::string>(ids.begin(), ids.begin() + 8));
  EXPECT_TRUE(older["olderCursor"].is_null());

  // Each turn: its user message, then its answer.
  const Json& user = newest["messages"][0];
  const Json& answer = newest["messages"][1];
  // The fixture's clock gives every message the same time. The user message has no finishedAt; the
  // answer below has one.
  EXPECT_EQ(user, Json::parse(R"({"attachments":[],"content":"问8","createdAt":1735689600000,"error":null,"id":")" +
                              ids[8] + R"(:user","role":"user","status":"completed","tools":[],"turnId":")" + ids[8] +
                              R"("})"));
  EXPECT_EQ(answer, Json::parse(R"({"attachments":[],"content":"答8","createdAt":1735689600000,"error":null,)"
                                R"("finishedAt":1735689600000,"id":")" +
                                ids[8] + R"(:assistant","role":"assistant","status":"completed","tools":[],"turnId":")" +
                                ids[8] + R"("})"));
}

TEST_F(ChatLoading, ThirtyTwoTurnsFitOnePageAndTheThirtyThirdStartsAnother) {
  auto ids = make_turns(32);
  const Json exact = must(page(chat_));
  EXPECT_EQ(turn_ids(exact).size(), 32u);
  EXPECT_TRUE(exact["olderCursor"].is_null());
  ids.push_back(turn(chat_));
  const Json over = must(page(chat_));
  // A 33rd turn pushes ids[0] out: the page holds ids 1 to 32, and the next page holds ids[0]
  // alone.
  EXPECT_EQ(turn_ids(over), std::vector<std::string>(ids.begin() + 1, ids.end()));
  EXPECT_EQ(over["olderCursor"], ids[1]);
}

TEST_F(ChatLoading, ACursorMustBeATurnOfThisChat) {
  const std::string other = create_id();
  const std::string foreign = turn(other);
  auto elsewhere = page(chat_, foreign);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), "这段消息不属于当前对话");
  // The braces make the id malformed, so the id format is refused before any ownership check.
  auto malformed = page(chat_, "{" + foreign + "}");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error(), "本机对话标识无效");
}

TEST_F(ChatLoading, TwoTurnsShareAPageUpToTheBudgetByteAndNotOneOver) {
  const std::string older = turn(chat_, "旧问题", "旧回答");
  const std::string newer = begin(chat_, "新问题");
  // Measured with the newer turn still running and its answer empty.
  const std::size_t start = page_size(must(page(chat_)));
  ASSERT_LT(start, kPageBudget);
  // Each 'x' adds one byte to the compact JSON. If start were 900, 523'388 bytes would bring
  // page_size to exactly 524'288.
  must(append_assistant_text(connection(), kWorkspace, chat_, newer, std::string(kPageBudget - start, 'x')));
  const Json exact = must(page(chat_));
  EXPECT_EQ(page_size(exact), kPageBudget);
  EXPECT_EQ(turn_ids(exact), (std::vector<std::string>{older, newer}));
  EXPECT_TRUE(exact["olderCursor"].is_null());

  // Appending adds to the existing answer, so the page is now one byte over and the older turn
  // moves to the next page.
  must(append_assistant_text(connection(), kWorkspace, chat_, newer, "x"));
  const Json over = must(page(chat_));
  EXPECT_EQ(turn_ids(over), std::vector<std::string>{newer});
  EXPECT_EQ(over["olderCursor"], newer);
  EXPECT_EQ(turn_ids(must(page(chat_, newer))), std::vector<std::string>{older});
}

TEST_F(ChatLoading, TheLargestTurnComesAloneOnItsPage) {
  const std::string older = turn(chat_, "之前", "之前的回答");
  // The largest turn there can be: a 64 KiB message, 16 attachments in 64 KiB and a 2 MiB answer.
  Json files = Json::array();
  // 16 names of 4000 bytes, plus short ids, stay within 64 KiB.
  for (int i = 0; i < 16; ++i) files.push_back(Json{{"id", "f" + std::to_string(i)}, {"name", std::string(4000, 'n')}});
  const std::string largest = new_uuid_text();
  ASSERT_TRUE(must(begin_turn(connection(), clock_, kWorkspace, chat_, largest, std::string(65'536, 'q'), files)));
  must(append_assistant_text(connection(), kWorkspace, chat_, largest, std::string(2'097'152, 'a')));
  must(finish_turn(connection(), clock_, kWorkspace, chat_, largest, "completed", std::nullopt));

  const Json newest = must(page(chat_));
  // The turn alone is over four times the page budget, yet it still comes, whole, as the only turn
  // on its page.
  EXPECT_EQ(turn_ids(newest), std::vector<std::string>{largest});
  EXPECT_EQ(newest["messages"][1]["content"].get<std::string>().size(), 2'097'152u);
  EXPECT_EQ(newest["messages"][0]["attachments"].size(), 16u);
  EXPECT_EQ(newest["olderCursor"], largest);
  const Json next = must(page(chat_, largest));
  EXPECT_EQ(turn_ids(next), std::vector<std::string>{older});
  EXPECT_TRUE(next["olderCursor"].is_null());
}

TEST_F(ChatLoading, SteeringFollowsTheMessageInBothModesButNotForARunningTurnsModel) {
  const std::string done = turn(chat_, "先讲定义", "好的");
  steer(done, "s2", "再举个例子");
  // Inserted in the order s2, then s1, and shown in that order, not sorted by id.
  steer(done, "s1", "用中文");
  const std::string running = begin(chat_, "接着讲");
  steer(running, "s3", "简短些");

  const Json shown = must(page(chat_));
  EXPECT_EQ(shown["messages"][0]["content"], "先讲定义\n\n补充：再举个例子\n\n补充：用中文");
  EXPECT_EQ(shown["messages"][2]["content"], "接着讲\n\n补充：简短些");
  const Json model = must(history(chat_));
  EXPECT_EQ(model["messages"][0]["content"], "先讲定义\n\n补充：再举个例子\n\n补充：用中文");
  // The running turn's steering is shown on the page but left out of the model's copy.
  EXPECT_EQ(model["messages"][2]["content"], "接着讲");
}

TEST_F(ChatLoading, TheModelSeesFinishedWorkAndReducedToolEvents) {
  const std::string completed = turn(chat_, "完成的", "答");
  const std::string failed_plain = begin(chat_, "失败的");
  // Failed with no tool events: absent from the model history.
  must(finish_turn(connection(), clock_, kWorkspace, chat_, failed_plain, "failed", "出错"));
  const std::string failed_wrote = begin(chat_, "写过文件");
  event(failed_wrote, Json{{"name", "write"}, {"operationId", "o1"}, {"status", "started"}, {"at", 1}});
  event(failed_wrote, Json{{"name", "write"},
                           {"operationId", "o1"},
                           {"status", "completed"},
                           {"at", 2},
                           {"contentOffset", 0},
                           {"result",
                            {{"path", "notes/a.md"},
                             {"size", 12},
                             {"title", std::string(300, 't')},
                             {"currentVersion", {{"v", 2}}},
                             {"other", "x"}}}});
  // A turn that wrote a file stays in the history even though it did not complete.
  must(finish_turn(connection(), clock_, kWorkspace, chat_, failed_wrote, "unknown", "UNKNOWN: 中断"));
  const std::string cancelled_read = begin(chat_, "读过文件");
  event(cancelled_read, Json{{"name", "read"}, {"operationId", "o2"}, {"status", "completed"}, {"at", 3}});
  // Cancelled with only a read: absent from the history.
  must(finish_turn(connection(), clock_, kWorkspace, chat_, cancelled_read, "cancelled", "已停止本轮对话"));

  const Json model = must(history(chat_));
  EXPECT_EQ(turn_ids(model), (std::vector<std::string>{completed, failed_wrote}));
  EXPECT_FALSE(model.contains("contextSummary"));
  EXPECT_FALSE(model.contains("workState"));
  // Index 3 is the answer of failed_wrote, the second kept turn.
  EXPECT_FALSE(model["messages"][3].contains("finishedAt"));
  const Json& tools = model["messages"][3]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  // The write result is cut to a fixed key set, with missing keys as null. The title is cut to 256
  // bytes, "other" is dropped, and at, operationId and contentOffset are left out.
  EXPECT_EQ(tools[1], Json::parse(R"({"name":"write","status":"completed","result":{"id":null,"name":null,)"
                                  R"("path":"notes/a.md","location":null,"projectId":null,"kind":null,)"
                                  R"("mimeType":null,"size":12,"planId":null,"title":")" +
                                  std::string(256, 't') + R"(","currentVersion":{"v":2}}})"));
  // The page shows the full events.
  const Json shown = must(page(chat_));
  // The page keeps all four turns, so failed_wrote's answer is at index 5.
  EXPECT_EQ(shown["messages"][5]["tools"][1]["result"]["other"], "x");
}

TEST_F(ChatLoading, ASummaryHidesTheTurnsItCoversUnlessTheyAreAmongTheNewestSix) {
  const auto ids = make_turns(20);
  exec("INSERT INTO local_agent_context_summary(workspace_id,chat_id,through_id,summary) VALUES('cloud-1','" + chat_ +
       "','" + ids[9] + "','前十轮的摘要')");
  const Json model = must(history(chat_));
  EXPECT_EQ(model["contextSummary"], "前十轮的摘要");
  // The summary covers ids 0 to 9, so only the ten after them are sent.
  EXPECT_EQ(turn_ids(model), std::vector<std::string>(ids.begin() + 10, ids.end()));

  // Through the 17th turn: the newest six come, those covered with empty texts.
  exec("UPDATE local_agent_context_summary SET through_id='" + ids[16] + "'");
  const Json late = must(history(chat_));
  // The summary now covers ids 0 to 16. The newest six, ids 14 to 19, still come, with 14 to 16
  // emptied; index 6 is ids[17]'s question.
  EXPECT_EQ(turn_ids(late), std::vector<std::string>(ids.begin() + 14, ids.end()));
  EXPECT_EQ(late["messages"][0]["content"], "");
  EXPECT_EQ(late["messages"][1]["content"], "");
  EXPECT_EQ(late["messages"][6]["content"], "问17");

  // A summary whose turn is gone counts as none.
  exec("UPDATE local_agent_context_summary SET through_id='gone'");
  const Json gone = must(history(chat_));
  EXPECT_FALSE(gone.contains("contextSummary"));
  // With no matching turn, all 20 turns are sent and no summary.
  EXPECT_EQ(turn_ids(gone), ids);
}

TEST_F(ChatLoading, TheModelHistoryCutsTextsAndStopsAtItsBudget) {
  std::string long_question(65'536, 'q');
  const std::string older = turn(chat_, long_question, std::string(200'000, 'a'));
  const std::string newer = begin(chat_, "新的问题");
  const Json start = must(history(chat_));
  // The 200'000-byte answer is cut to 196'608 bytes (192 KiB) in the model's copy.
  EXPECT_EQ(start["messages"][1]["content"].get<std::string>().size(), 196'608u);
  const std::size_t used = messages_size(start);
  ASSERT_LT(used, kModelBudget);

  // The remainder is under the cut length, so all of it counts, and the total lands exactly on the
  // budget.
  must(append_assistant_text(connection(), kWorkspace, chat_, newer, std::string(kModelBudget - used, 'b')));
  const Json exact = must(history(chat_));
  EXPECT_EQ(messages_size(exact), kModelBudget);
  EXPECT_EQ(turn_ids(exact), (std::vector<std::string>{older, newer}));
  EXPECT_FALSE(exact.contains("olderCursor"));

  // One byte over, and the older turn is dropped.
  must(append_assistant_text(connection(), kWorkspace, chat_, newer, "b"));
  EXPECT_EQ(turn_ids(must(history(chat_))), std::vector<std::string>{newer});

  // The newest turn is always kept, whatever its size.
  must(append_assistant_text(connection(), kWorkspace, chat_, newer, std::string(400'000, 'b')));
  const Json alone = must(history(chat_));
  EXPECT_EQ(turn_ids(alone), std::vector<std::string>{newer});
  // The oversized answer is cut to the same 196'608 bytes, and the turn is still kept.
  EXPECT_EQ(alone["messages"][1]["content"].get<std::string>().size(), 196'608u);
}

TEST_F(ChatLoading, TheWorkFolderIsTheProjectOrTheLegacyFolder) {
  // A folder row gives an unbound chat its label as workFolder.
  exec("INSERT INTO local_agent_folders VALUES('cloud-1','" + chat_ + "','/home/u/课','旧文件夹','i','g')");
  EXPECT_EQ(must(page(chat_))["workFolder"], "旧文件夹");

  exec("INSERT INTO local_agent_projects(workspace_id,id,label,path,identity) VALUES('cloud-1','p1','课程','/x','i')");
  NewChat bound;
  bound.project_id = "p1";
  const std::string bound_chat = create_id(kWorkspace, bound);
  const Json shown = must(load_chat(connection(), kWorkspace, bound_chat, ChatPage{}));
  EXPECT_EQ(shown["projectId"], "p1");
  // A bound chat shows the project's label.
  EXPECT_EQ(shown["workFolder"], "课程");
  exec("DELETE FROM local_agent_projects");
  const Json removed = must(load_chat(connection(), kWorkspace, bound_chat, ChatPage{}));
  EXPECT_EQ(removed["projectId"], "p1");
  // With the project deleted, projectId stays and workFolder shows a fixed label.
  EXPECT_EQ(removed["workFolder"], "已移除的工作区");
}

TEST_F(ChatLoading, TheWorkStateAndStoredTextsMustBeReadable) {
  exec("INSERT INTO local_agent_work VALUES('cloud-1','" + chat_ +
       R"(','{"todos":[{"content":"读第一章","status":"completed"},["做练习","pending"]],"v":1}'))");
  EXPECT_EQ(must(page(chat_))["workState"],
            Json::parse(R"({"todos":[{"content":"读第一章","status":"completed"},{"content":"做练习","status":"pending"}]})"));

  exec(R"(UPDATE local_agent_work SET state='{"todos":[{"content":"a","status":"pending","extra":1}]}')");
  auto extra = page(chat_);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), "unknown field `extra`, expected `content` or `status`");
  exec(R"(UPDATE local_agent_work SET state='{"todos":[],"todos":[]}')");
  auto twice = page(chat_);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "duplicate field `todos`");
  // Removed so the attachment check below is not stopped by the work state first.
  exec("DELETE FROM local_agent_work");

  const std::string turn_id = turn(chat_);
  // A malformed attachments text on one turn makes the whole page fail.
  exec("UPDATE local_agent_turns SET attachments='[' WHERE id='" + turn_id + "'");
  auto broken = page(chat_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "invalid JSON");
}

}  // namespace
}  // namespace quarvel
