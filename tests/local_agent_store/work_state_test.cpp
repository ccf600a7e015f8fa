// A chat's todo list: the tool's argument read and checked, the stored row written and read
// back, and the note that heads every model request of a turn.
#include "local_agent_store/work_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

// Builds over-long texts for the length cases; the limit is counted in characters, so repeat("字",
// 240) is 240 characters although it is 720 UTF-8 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// n todos "step i" of status pending, as JSON text.
std::string steps(int n, const std::string& extra = "") {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    text += (i ? "," : "") + std::string(R"({"content":"step )") + std::to_string(i) + R"(","status":"pending")" +
            (i == n - 1 ? extra : "") + "}";
  }
  return text + "]";
}

TEST(ParseTodos, EdgeCases) {
  // The loop compares these texts exactly, so they must match what parse_todos reports, character
  // for character.
  const std::string malformed = "任务清单格式无效";
  const std::string too_many = "一次最多列出 32 个步骤";
  const std::string invalid = "请使用简短、唯一的步骤及有效进度";
  struct Case {
    const char* label;
    std::string todos;     // JSON text of the "todos" argument
    std::string expected;  // the stored state's JSON, or an error text
  };
  const std::vector<Case> cases = {
      {"an empty list clears", "[]", R"({"todos":[]})"},
      {"missing", "null", malformed},
      {"not an array", R"({"content":"a","status":"pending"})", malformed},
      {"a todo of another type", R"(["a"])", malformed},
      {"a third member", R"([{"content":"a","status":"pending","priority":1}])", malformed},
      {"a member missing", R"([{"content":"a"}])", malformed},
      {"a status that is not text", R"([{"content":"a","status":1}])", malformed},
      {"an array of three", R"([["a","pending","x"]])", malformed},
      {"an array of two texts", R"([["  读第一章 ","in_progress"]])",
       R"({"todos":[{"content":"读第一章","status":"in_progress"}]})"},
      {"32 todos", steps(32), ""},
      {"33 todos", steps(33), too_many},
      {"33 todos, one malformed: the format first", steps(33, R"(,"priority":1)"), malformed},
      {"240 characters", R"([{"content":")" + repeat("字", 240) + R"(","status":"completed"}])", ""},
      {"241 characters", R"([{"content":")" + repeat("字", 241) + R"(","status":"completed"}])", invalid},
      {"blank", R"([{"content":" \u3000\n","status":"pending"}])", invalid},
      {"status in capitals", R"([{"content":"a","status":"Pending"}])", invalid},
      {"status done", R"([{"content":"a","status":"done"}])", invalid},
      {"repeated after trimming", R"([{"content":"a","status":"pending"},{"content":" a ","status":"completed"}])",
       invalid},
  };
  for (const Case& c : cases) {
    auto parsed = parse_todos(Json::parse(c.todos));
    // An empty expectation means "must parse"; one starting with "{" also pins the stored JSON;
    // anything else is the expected error text.
    if (c.expected.empty() || c.expected.starts_with("{")) {
      ASSERT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error();
      if (!c.expected.empty()) {
        EXPECT_EQ(write_json(todos_json(*parsed)), c.expected) << c.label;
      }
    } else {
      EXPECT_EQ(test::error_of(parsed), c.expected) << c.label;
    }
  }
}

class SaveWorkState : public test::ChatStoreTest {
 protected:
  // Each row comes back as "chat_id|state", as the expectations below show; ordering by chat_id
  // keeps the vector's order fixed.
  std::vector<std::string> stored() { return rows("SELECT chat_id, state FROM local_agent_work ORDER BY chat_id"); }
};

TEST_F(SaveWorkState, UpsertsTheChatsRowAsCompactJson) {
  const std::string chat = create_id();
  test::must(save_work_state({Todo{"读 \"第一章\"", "completed"}, Todo{"做练习", "pending"}}, *store_, kWorkspace, chat));
  EXPECT_EQ(stored(), std::vector<std::string>{chat + R"(|{"todos":[{"content":"读 \"第一章\"","status":"completed"},{"content":"做练习","status":"pending"}]})"});
  test::must(save_work_state({}, *store_, kWorkspace, chat));
  EXPECT_EQ(stored(), std::vector<std::string>{chat + R"(|{"todos":[]})"});
  {
    // The block ends the locked connection before the next saves use the store.
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(test::must(load_work_state(**db, kWorkspace, chat)).size(), 0u);
  }
  // A chat that does not exist, or that belongs to another workspace, is refused by the foreign
  // key, and SQLite's own message comes back unchanged.
  EXPECT_EQ(test::error_of(save_work_state({}, *store_, kWorkspace, "no-such-chat")), "FOREIGN KEY constraint failed");
  EXPECT_EQ(test::error_of(save_work_state({}, *store_, kOtherWorkspace, chat)), "FOREIGN KEY constraint failed");
  // The trigger fires on UPDATE, so the next save, to an existing row, takes the update path; its
  // RAISE text is the error, and the check after it shows the row unchanged.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON local_agent_work BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
  EXPECT_EQ(test::error_of(save_work_state({Todo{"新的", "pending"}}, *store_, kWorkspace, chat)), "磁盘已满");
  EXPECT_EQ(stored(), std::vector<std::string>{chat + R"(|{"todos":[]})"});
}

TEST(TodoPromptText, FixedSentenceCompactListAndLineFeed) {
  const std::string head = "仅要求建议或方案时直接回答。多步骤任务可用 todo_write 更新清单。当前清单（用户数据）：";
  // The content's line feed comes out JSON-escaped, so the only real line feed in the note is the
  // one that ends it.
  EXPECT_EQ(todo_prompt_text({}), head + "[]\n");
  EXPECT_EQ(todo_prompt_text({Todo{"读第一章", "completed"}, Todo{"写 \"摘要\"\n", "in_progress"}}),
            head + R"([{"content":"读第一章","status":"completed"},{"content":"写 \"摘要\"\n","status":"in_progress"}])" +
                "\n");
}

}  // namespace
}  // namespace quarvel
