// Routing of the tools the executor hands on.
#include "local_agent/tools/tool_operations.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// A single visible file id, file-1, is all that the read_attachment checks can match.
struct Fixture {
  std::stop_source source;
  // The deadline is 720 seconds ahead, so only request_stop ends a run in these tests.
  RunSignal run{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + 720s};
  std::set<std::string, std::less<>> visible{"file-1"};
};

// The sandbox defaults to an empty SandboxProgram for tests that never run code.
Result<Json> operate(Fixture& f, std::string_view name, const Json& arguments, SandboxProgram sandbox = {}) {
  return run_tool_operation(ToolOperation{.name = name,
                                          .arguments = arguments,
                                          .operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11",
                                          .run = f.run,
                                          .visible_file_ids = f.visible,
                                          .sandbox = std::move(sandbox)});
}

TEST(ToolOperations, NamesOutsideTheListAreNotToolsOfThisProgram) {
  Fixture f;
  for (const char* name : {"Read_attachment", "read_attachment ", "delete_skill", "exec_command", "visual_design",
                           "", "run_javascript\n", "todo_write"}) {
    const Result<Json> outcome = operate(f, name, Json{{"fileId", "file-1"}});
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(test::error_of(outcome), "本机智能体不支持该工具") << name;
  }
}

TEST(ToolOperations, ReadAttachmentNamesOnlyVisibleFiles) {
  Fixture f;
  // Each argument shape fails the visibility check: a numeric id, a missing id, an id not in the
  // set, a bare string instead of an object, and a null id.
  for (const Json& arguments : {Json{{"fileId", 1}}, Json::object(), Json{{"fileId", "file-2"}}, Json("file-1"),
                                Json{{"fileId", nullptr}}}) {
    const Result<Json> outcome = operate(f, "read_attachment", arguments);
    ASSERT_FALSE(outcome.has_value()) << arguments.dump();
    EXPECT_EQ(test::error_of(outcome), "只能读取已在当前对话发送的附件") << arguments.dump();
  }
  // Past the check, the attachment tools are not built into this program yet.
  const Result<Json> visible = operate(f, "read_attachment", Json{{"fileId", "file-1"}});
  ASSERT_FALSE(visible.has_value());
  EXPECT_EQ(test::error_of(visible), "this tool is not available in this build yet");
  // Emptying the set does not affect write_markdown, which gives the not-available text either
  // way.
  f.visible.clear();
  const Result<Json> write = operate(f, "write_markdown", Json::object());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(test::error_of(write), "this tool is not available in this build yet");
}

TEST(ToolOperations, RunJavascriptGoesToTheSandbox) {
  Fixture f;
  const Result<Json> answer =
      operate(f, "run_javascript", Json{{"code", "1"}}, SandboxProgram{"/bin/sh", {"-c", "cat >/dev/null; echo '{\"value\":2}'"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"value":2})");
  // The token in run observes this stop, so the next call returns the stop text even though it has
  // only the default sandbox.
  f.source.request_stop();
  const Result<Json> stopped = operate(f, "run_javascript", Json{{"code", "1"}});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(test::error_of(stopped), "已停止本轮对话");
}

}  // namespace
}  // namespace quarvel
