// The todo note that heads every model request of a turn.
#include "local_agent_store/work_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

TEST(TodoPromptText, FixedSentenceCompactListAndLineFeed) {
  const std::string head = "仅要求建议或方案时直接回答。多步骤任务可用 todo_write 更新清单。当前清单（用户数据）：";
  EXPECT_EQ(todo_prompt_text({}), head + "[]\n");
  EXPECT_EQ(todo_prompt_text({Todo{"读第一章", "completed"}, Todo{"写 \"摘要\"\n", "in_progress"}}),
            head + R"([{"content":"读第一章","status":"completed"},{"content":"写 \"摘要\"\n","status":"in_progress"}])" +
                "\n");
}

}  // namespace
}  // namespace quarvel
