// Turn persistence: a turn from its beginning to its end status, the answer stored in
// pieces, the model calls and tool events listed for it, and every size rule at its edge.
#include <gtest/gtest.h>

#include <thread>

#include "local_agent_store/chat_records.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/auth_fixture.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::must;

// Error texts shared by several tests: this one for calls on a turn that is not running, the next
// for refused answer appends.
constexpr const char* kNotRunning = "这次回答已经结束或不属于当前对话";
constexpr const char* kAnswerRefused = "无法继续保存回答，回答已结束或超过 2 MiB";

// Builds count attachment objects with ids f0, f1, ... and names of name_bytes 'n' characters.
Json attachments(std::size_t count, std::size_t name_bytes = 1) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(Json{{"id", "f" + std::to_string(i)}, {"name", std::string(name_bytes, 'n')}});
  }
  return list;
}

class Turns : public test::ChatStoreTest {
 protected:
  // Each test works in a fresh chat of its own.
  Turns() : chat_(create_id()) {}

  Result<bool> try_begin(const std::string& id, const std::string& text, const Json& files = Json::array()) {
    // True when a turn was begun, false when the same request id and message already exist;
    // refusals come back as errors.
    return begin_turn(connection(), clock_, kWorkspace, chat_, id, text, files);
  }
  Json chat() {
    // Holds the connection's lock only while the chat is read; a lock error becomes an exception.
    auto db = connection_->lock();
    if (!db) throw std::runtime_error(db.error());
    return must(read_chat(**db, kWorkspace, chat_));
  }
  Status finish(const std::string& turn, const std::string& status, std::optional<std::string> error = {}) {
    return finish_turn(connection(), clock_, kWorkspace, chat_, turn, status, error);
  }
  Status append(const std::string& turn, const std::string& piece) {
    return append_assistant_text(connection(), kWorkspace, chat_, turn, piece);
  }

  std::string chat_;
};

TEST_F(Turns, MessageAndAttachmentLimitsAtTheirEdgesAndOneOver) {
  struct Case {
    const char* name;
    std::string turn_id;
    std::string text;
    Json files;
    const char* refusal;  // nullptr when accepted
  };
  // 16 attachments whose compact array text is exactly 65,536 bytes.
  Json full = attachments(16);
  // With 16 one-byte names the array text falls short of 65,536; lengthening the first name by
  // that shortfall adds exactly that many bytes, since 'n' needs no escaping.
  const std::size_t short_by = 65'536 - full.dump().size();
  full[0]["name"] = std::string(1 + short_by, 'n');
  ASSERT_EQ(full.dump().size(), 65'536u);
  Json over = full;
  // One byte longer than full, for the refusal at 65,537.
  over[0]["name"] = std::string(2 + short_by, 'n');

  // Each limit is tried at its edge and one past it; a blank message without files is refused with
  // the too-long text, while blank or even empty text is accepted when files come with it.
  const Case cases[] = {
      {"65,536 bytes", new_uuid_text(), std::string(65'536, 'a'), Json::array(), nullptr},
      {"65,537 bytes", new_uuid_text(), std::string(65'537, 'a'), Json::array(), "请输入消息，单次最多 64 KiB"},
      {"blank without files", new_uuid_text(), " \n\u3000", Json::array(), "请输入消息，单次最多 64 KiB"},
      {"blank with a file", new_uuid_text(), " ", attachments(1), nullptr},
      {"16 files", new_uuid_text(), "", attachments(16), nullptr},
      {"17 files", new_uuid_text(), "看看", attachments(17), "本轮附件无效或超过 16 个"},
      {"a file without id", new_uuid_text(), "看看", Json::array({Json{{"name", "a"}}}), "本轮附件无效或超过 16 个"},
      {"an empty id", new_uuid_text(), "看看", Json::array({Json{{"id", ""}}}), "本轮附件无效或超过 16 个"},
      {"a file that is text", new_uuid_text(), "看看", Json::array({"f1"}), "本轮附件无效或超过 16 个"},
      {"files JSON of 65,536 bytes", new_uuid_text(), "看看", full, nullptr},
      {"files JSON of 65,537 bytes", new_uuid_text(), "看看", over, "附件信息超过限制"},
      {"upper-case id", "0F8FAD5B-D9CB-469F-A165-70867728950E", "看看", Json::array(), "本机对话标识无效"},
  };
  for (const auto& c : cases) {
    auto begun = try_begin(c.turn_id, c.text, c.files);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(begun.has_value()) << c.name;
      EXPECT_EQ(begun.error(), c.refusal) << c.name;
      // A refusal must leave no turn row behind.
      EXPECT_EQ(rows("SELECT count(*) FROM local_agent_turns WHERE id='" + c.turn_id + "'"),
                std::vector<std::string>{"0"})
          << c.name;
      continue;
    }
    ASSERT_TRUE(begun.has_value()) << c.name << ": " << begun.error();
    EXPECT_TRUE(*begun) << c.name;
    // Each accepted turn is finished so the next case is not blocked by a running one in the same
    // chat.
    must(finish(c.turn_id, "completed"));
  }
}

TEST_F(Turns, ARepeatedRequestIdMakesNoSecondTurn) {
  const std::string id = new_uuid_text();
  const Json files = Json::array({Json{{"name", "讲义.pdf"}, {"id", "f1"}}});
  EXPECT_TRUE(must(try_begin(id, "第一问", files)));
  const Json after_first = chat();
  // While the first runs, and after it ended: the same message is recognised, nothing written.
  EXPECT_FALSE(must(try_begin(id, "第一问", files)));
  must(finish(id, "failed", "出错了"));
  EXPECT_FALSE(must(try_begin(id, "第一问", files)));
  // Only the finish raised the revision; neither repeat wrote anything.
  EXPECT_EQ(chat()["revision"], after_first["revision"].get<int>() + 1);

  // Reusing the id with different text or a different file list is an error, not a repeat.
  auto other_text = try_begin(id, "另一问", files);
  ASSERT_FALSE(other_text.has_value());
  EXPECT_EQ(other_text.error(), "本次发送编号已用于另一条消息");
  auto other_files = try_begin(id, "第一问", Json::array());
  ASSERT_FALSE(other_files.has_value());
  EXPECT_EQ(other_files.error(), "本次发送编号已用于另一条消息");
  // Still only the first turn, stored as compact JSON with the first attachments.
  EXPECT_EQ(rows("SELECT count(*) FROM local_agent_turns"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT attachments FROM local_agent_turns"),
            std::vector<std::string>{R"([{"id":"f1","name":"讲义.pdf"}])"});
}

TEST_F(Turns, ASecondTurnWaitsForTheRunningOneAndAMissingChatIsNamed) {
  // The fixture's begin leaves this turn running.
  const std::string first = begin(chat_);
  auto second = try_begin(new_uuid_text(), "再问");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "请等当前回答结束后再发送");
  // The chat exists only in kWorkspace, so from kOtherWorkspace it reads as missing.
  auto elsewhere = begin_turn(connection(), clock_, kOtherWorkspace, chat_, new_uuid_text(), "问", Json::array());
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), "本机对话不存在或不属于当前空间");
  must(finish(first, "completed"));
  EXPECT_TRUE(must(try_begin(new_uuid_text(), "再问")));
}

TEST_F(Turns, TheFirstMessageTitlesAChatThatHasNoTitleOfItsOwn) {
  // The title collapses runs of white space to one space and trims the ends, keeps 50 characters
  // of 60, drops control characters such as U+0001 and U+0090 while NEL becomes a space, and falls
  // back to a fixed title when nothing is left.
  const std::pair<std::string, std::string> titles[] = {
      {"  线性\t代数\n\n  复习   计划  ", "线性 代数 复习 计划"},
      {std::string(60, 'x'), std::string(50, 'x')},
      {"\u0001问\u0090题", "问题"},
      {"问\u0085题", "问 题"},  // NEL is white space
      {" \n ", "附件讨论"},
      {"", "附件讨论"},
  };
  for (const auto& [text, title] : titles) EXPECT_EQ(automatic_chat_title(text), title) << text;

  // Moves the clock so the chat's update time differs from its creation time.
  clock_.advance(5ms);
  const std::string first = begin(chat_, "  线性\t代数 ");
  Json titled = chat();
  EXPECT_EQ(titled["title"], "线性 代数");
  // Creation gives revision 1 and the first turn raises it to 2; updatedAt is the fixture clock's
  // start plus the 5 ms.
  EXPECT_EQ(titled["revision"], 2);
  EXPECT_EQ(titled["updatedAt"], 1'735'689'600'005);
  must(finish(first, "completed"));
  // Only the first message titles the chat; a later one leaves it alone.
  begin(chat_, "第二条");
  EXPECT_EQ(chat()["title"], "线性 代数");

  const std::string only_files = create_id();
  // Blank text with one file is accepted and titles the chat with the fallback.
  must(begin_turn(connection(), clock_, kWorkspace, only_files, new_uuid_text(), "  ", attachments(1)));
  const std::string renamed = create_id();
  // A chat renamed at revision 1 has its own title, which the first message must not replace.
  must(rename_chat(connection(), clock_, kWorkspace, renamed, "我的名字", 1));
  begin(renamed, "第一条消息");
  auto db = connection_->lock();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(must(read_chat(**db, kWorkspace, only_files))["title"], "附件讨论");
  EXPECT_EQ(must(read_chat(**db, kWorkspace, renamed))["title"], "我的名字");
}

TEST_F(Turns, TextAppendedInPiecesReadsBackWholeAndInOrder) {
  const std::string turn = begin(chat_);
  // An empty piece and multi-byte characters must join without loss.
  const std::vector<std::string> pieces = {"第一段，", "", "second piece; ", "第三段\n", "🙂 end"};
  std::string whole;
  for (const auto& piece : pieces) {
    must(append(turn, piece));
    whole += piece;
  }
  must(finish(turn, "completed"));
  const Json loaded = must(page(chat_));
  // The user message and the answer.
  ASSERT_EQ(loaded["messages"].size(), 2u);
  EXPECT_EQ(loaded["messages"][1]["content"], whole);

  // Once the turn is finished appends are refused, just as for a turn that never existed.
  auto after = append(turn, "迟到的");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), kAnswerRefused);
  auto unknown = append(new_uuid_text(), "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), kAnswerRefused);
}

TEST_F(Turns, PiecesFromManyThreadsAreEachStoredWhole) {
  const std::string turn = begin(chat_);
  std::vector<std::thread> writers;
  for (char letter : std::string("abcdefgh")) {
    // Eight threads each append 50 pieces of 100 copies of one letter.
    writers.emplace_back([&, letter] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(append(turn, std::string(100, letter)).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string stored = rows("SELECT assistant_text FROM local_agent_turns").at(0);
  // 8 × 50 × 100 = 40,000 bytes, so no piece was lost.
  ASSERT_EQ(stored.size(), 8u * 50 * 100);
  // Each 100-byte block must be a single letter; an interleaved write would mix letters inside a
  // block.
  for (std::size_t i = 0; i < stored.size(); i += 100) {
    EXPECT_EQ(stored.substr(i, 100), std::string(100, stored[i])) << "a piece was split at " << i;
  }
}

TEST_F(Turns, TheAnswerStopsAtExactly2MiB) {
  const std::string turn = begin(chat_);
  // One byte short of 2 MiB, which is 2,097,152 bytes.
  must(append(turn, std::string(2'097'151, 'a')));
  // Two more bytes would reach 2,097,153, so the whole piece is refused and none of it stored.
  auto over = append(turn, "bc");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kAnswerRefused);
  // One byte fits exactly, reaching 2,097,152.
  must(append(turn, "b"));
  auto one_more = append(turn, "c");
  ASSERT_FALSE(one_more.has_value());
  EXPECT_EQ(one_more.error(), kAnswerRefused);
  // The cast to BLOB makes length count bytes; the last two characters are the earlier 'a' and the
  // accepted 'b'.
  EXPECT_EQ(rows("SELECT length(CAST(assistant_text AS BLOB)),substr(assistant_text,-2) FROM local_agent_turns"),
            std::vector<std::string>{"2097152|ab"});
}

TEST_F(Turns, AModelCallKeepsItsRequestIdAndNeedsARunningTurn) {
  const std::string turn = begin(chat_);
  const std::string first = must(record_model_call(connection(), kWorkspace, chat_, turn, 0));
  EXPECT_TRUE(is_canonical_uuid_v4(first));
  // Recording the same index again returns the stored id instead of adding a row.
  EXPECT_EQ(must(record_model_call(connection(), kWorkspace, chat_, turn, 0)), first);
  // The largest 32-bit unsigned index is stored and read back whole, as the final query shows.
  const std::string second = must(record_model_call(connection(), kWorkspace, chat_, turn, 4'294'967'295u));
  EXPECT_NE(second, first);
  must(finish(turn, "completed"));
  // After the turn ends, a recorded index still returns its id, while a new index is refused.
  EXPECT_EQ(must(record_model_call(connection(), kWorkspace, chat_, turn, 0)), first);
  auto after = record_model_call(connection(), kWorkspace, chat_, turn, 1);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), kNotRunning);
  auto unknown = record_model_call(connection(), kWorkspace, chat_, new_uuid_text(), 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), kNotRunning);
  EXPECT_EQ(rows("SELECT call_index FROM local_agent_model_calls ORDER BY call_index"),
            (std::vector<std::string>{"0", "4294967295"}));
}

TEST_F(Turns, AnOutcomeGivesItsEndStatus) {
  // The text must match exactly: a trailing full stop turns a cancel into a failure, only the
  // upper-case UNKNOWN: prefix gives unknown, and any other error, a timeout included, fails.
  const std::pair<std::optional<std::string>, const char*> outcomes[] = {
      {std::nullopt, "completed"},
      {"已停止本轮对话", "cancelled"},
      {"已停止本轮对话。", "failed"},
      {"UNKNOWN: 不确定是否已保存", "unknown"},
      {"UNKNOWN:x", "unknown"},
      {"unknown: x", "failed"},
      {"本轮对话已超时", "failed"},
  };
  for (const auto& [error, status] : outcomes) EXPECT_EQ(turn_status_for(error), status) << error.value_or("none");
}

TEST_F(Turns, AFinishedTurnKeepsItsStatusAndTheFirst2048CharactersOfItsError) {
  // The status is checked before the turn is looked up, so an unknown turn still gets the status
  // error.
  auto bad = finish(new_uuid_text(), "running");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "回答状态无效");
  const std::string turn = begin(chat_);
  // running, interrupted and made-up statuses are all refused as end statuses.
  for (const char* status : {"running", "interrupted", "done"}) {
    auto refused = finish(turn, status);
    ASSERT_FALSE(refused.has_value()) << status;
    EXPECT_EQ(refused.error(), "回答状态无效") << status;
  }
  std::string error;
  // 3,000 characters, well over the 2,048 that are kept.
  for (int i = 0; i < 3000; ++i) error += "错";
  clock_.advance(7ms);
  must(finish(turn, "failed", error));
  auto twice = finish(turn, "completed");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), kNotRunning);
  // length on text counts characters, so 2048 means characters, not bytes; finished_at minus
  // created_at equals the 7 ms advance.
  EXPECT_EQ(rows("SELECT status,length(error),finished_at-created_at FROM local_agent_turns"),
            std::vector<std::string>{"failed|2048|7"});
  const Json summary = chat();
  // Create, begin and finish each raised the revision: 1, 2, 3.
  EXPECT_EQ(summary["revision"], 3);
  EXPECT_EQ(summary["updatedAt"], 1'735'689'600'007);
  EXPECT_TRUE(summary["activeTurnId"].is_null());
}

TEST_F(Turns, ATurnLeftRunningReadsBackInterruptedAfterReopening) {
  // A turn with a partial answer and no model call.
  const std::string quiet = begin(chat_, "没调用模型");
  must(append(quiet, "收到的一半"));
  const std::string other_chat = create_id();
  const std::string called = begin(other_chat, "调用了模型");
  // A turn in another chat that did call the model.
  must(record_model_call(connection(), kWorkspace, other_chat, called, 0));

  // Reopening turns every turn still marked running into an interrupted one.
  reopen();

  const Json loaded = must(page(chat_));
  const Json& answer = loaded["messages"][1];
  EXPECT_EQ(answer["status"], "interrupted");
  EXPECT_EQ(answer["content"], "收到的一半");
  EXPECT_EQ(answer["error"], "上次回答已中断，已保留收到的内容。");
  EXPECT_TRUE(answer["finishedAt"].is_number());
  EXPECT_TRUE(loaded["activeTurnId"].is_null());
  // Reopening raised the revision once more, after create and begin.
  EXPECT_EQ(loaded["revision"], 3);
  // A turn that had called the model gets a different note from one that had not.
  EXPECT_EQ(must(page(other_chat))["messages"][1]["error"],
            "上次回答已中断。模型请求的费用以账户账单为准，应用不会自动重试。");

  // The interrupted turn no longer runs, so finishing it is refused, while the chat accepts a new
  // turn.
  auto finished = finish(quiet, "completed");
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), kNotRunning);
  EXPECT_TRUE(must(try_begin(new_uuid_text(), "接着问")));
}

TEST_F(Turns, ToolEventsStopAt256AndAt262144Bytes) {
  const std::string turn = begin(chat_);
  // The framing {"p":" and "} takes 8 bytes, so the event is exactly 262,144 bytes.
  const std::string largest = "{\"p\":\"" + std::string(262'144 - 8, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 262'144u);
  must(insert_tool_event(connection(), kWorkspace, chat_, turn, largest));
  // One trailing space makes 262,145 bytes and is refused.
  auto too_large = insert_tool_event(connection(), kWorkspace, chat_, turn, largest + " ");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "工具执行记录无效或过长");
  // 255 more make 256 events for the turn, the most allowed; the oversized one was not stored.
  for (int i = 1; i < 256; ++i) must(insert_tool_event(connection(), kWorkspace, chat_, turn, "{\"n\":" + std::to_string(i) + "}"));
  // The 257th is refused with the count message, not the size one.
  auto over = insert_tool_event(connection(), kWorkspace, chat_, turn, "{}");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "无法保存工具记录，回答已结束或执行次数超限");

  // Finishes the full turn and begins another in the same chat.
  const std::string next = [&] {
    must(finish(turn, "completed"));
    return begin(chat_);
  }();
  must(finish(next, "cancelled", "已停止本轮对话"));
  // A turn that has ended takes no events, whatever its end status.
  auto finished = insert_tool_event(connection(), kWorkspace, chat_, next, "{}");
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "无法保存工具记录，回答已结束或执行次数超限");
  // All 256 stored events come from the first turn.
  EXPECT_EQ(rows("SELECT count(*) FROM local_agent_tool_events"), std::vector<std::string>{"256"});
}

TEST_F(Turns, APoisonedConnectionIsNamed) {
  const std::string turn = begin(chat_);
  // After poisoning, every write path fails with the same text.
  test::poison(connection());
  for (const Status& status :
       {append(turn, "x"), finish(turn, "completed"),
        insert_tool_event(connection(), kWorkspace, chat_, turn, "{}")}) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "poisoned lock: another task failed inside");
  }
  auto call = record_model_call(connection(), kWorkspace, chat_, turn, 0);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quarvel
