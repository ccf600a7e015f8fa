// The executor's frame: step budget, extension picks, remembered declines, routing.
#include "local_agent/tools/tool_executor.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "local_agent/tools/tool_table.hpp"
#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// The budget is checked against the step count of the call being made. Counts 1 through 96 pass
// and every count from 97 up is refused. The large value shows that a big count is refused too and
// does not wrap back into range.
TEST(ToolStepBudget, TheNinetySixthCallRunsAndTheNinetySeventhIsRefused) {
  EXPECT_TRUE(check_tool_step_budget(1).has_value());
  EXPECT_TRUE(check_tool_step_budget(96).has_value());
  // 4,000,000,000 still fits in std::uint32_t, whose maximum is 4,294,967,295.
  for (const std::uint32_t steps : {97U, 98U, 4'000'000'000U}) {
    const Status refused = check_tool_step_budget(steps);
    ASSERT_FALSE(refused.has_value()) << steps;
    // test::error_of reads the error text of a failed Status. The refusal asks the model to sum up
    // instead of calling more tools.
    EXPECT_EQ(test::error_of(refused), "本轮工具步数已用完，此操作未执行。请总结已完成的工作。");
  }
}

// check_extension_pick compares the call's arguments with the user's Selection for this message.
// It returns an error only when a pick of the matching kind exists and the argument does not match
// it.
TEST(ExtensionPicks, SkillsAndServersMustBeThePickedOnes) {
  const Selection skills{.server_id = std::nullopt, .skill_names = {"复习", "背单词"}};
  const Selection server{.server_id = "srv-1", .skill_names = {}};
  struct Case {
    const char* tool;
    Json arguments;
    std::optional<Selection> picks;
    bool passes;
  };
  // Picked skill names are compared byte for byte, so a trailing space fails, and a missing or
  // non-string name fails too. Skill tools pass unchecked when there is no pick or only a server
  // pick. Server tools are checked only against a server pick. create_skill and run_javascript are
  // never checked, and non-object arguments pass when nothing is picked.
  const std::vector<Case> cases = {
      {"load_skill", Json{{"name", "复习"}}, skills, true},
      {"delete_skill", Json{{"name", "背单词"}}, skills, true},
      {"delete_skill", Json{{"name", "别的"}}, skills, false},
      {"load_skill", Json::object(), skills, false},
      {"load_skill", Json{{"name", 3}}, skills, false},
      {"load_skill", Json{{"name", "复习 "}}, skills, false},
      // Without picked skills the name is not checked here.
      {"delete_skill", Json{{"name", "别的"}}, std::nullopt, true},
      {"delete_skill", Json{{"name", "别的"}}, server, true},
      // create_skill needs no pick.
      {"create_skill", Json{{"name", "别的"}}, skills, true},
      {"list_mcp_tools", Json{{"server", "srv-1"}}, server, true},
      {"call_mcp_tool", Json{{"server", "srv-1"}, {"tool", "x"}}, server, true},
      {"call_mcp_tool", Json{{"server", "srv-2"}}, server, false},
      {"list_mcp_tools", Json::object(), server, false},
      {"list_mcp_tools", Json{{"server", nullptr}}, server, false},
      {"list_mcp_tools", Json{{"server", "srv-2"}}, skills, true},
      {"list_mcp_tools", Json{{"server", "srv-2"}}, std::nullopt, true},
      {"list_mcp_tools", Json::array(), std::nullopt, true},
      {"run_javascript", Json{{"code", "1"}}, skills, true},
  };
  for (const Case& c : cases) {
    // Each case is run on its own; no state carries over between cases.
    const Status outcome = check_extension_pick(c.tool, c.arguments, c.picks);
    if (c.passes) {
      EXPECT_TRUE(outcome.has_value()) << c.tool << " " << c.arguments.dump();
    } else {
      // ASSERT ends the test at the first case that wrongly passes, so error_of is never called on
      // a successful Status.
      ASSERT_FALSE(outcome.has_value()) << c.tool << " " << c.arguments.dump();
      EXPECT_EQ(test::error_of(outcome), "请使用用户为本条消息选定的扩展。");
    }
  }
}

// check_extension_call refuses a tool whose exact name is in the turn's declined set, and it
// refuses any arguments whose dumped JSON is longer than its byte limit.
TEST(ExtensionCalls, ADeclinedToolIsRefusedByExactNameAndLongArgumentsAreRefused) {
  ToolReviewMemory memory;
  // The declined set holds tool names. A name is refused only when the same string was stored.
  memory.declined_extension_tools.insert("call_mcp_tool");
  const Status again = check_extension_call("call_mcp_tool", Json::object(), memory);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(test::error_of(again), "本轮已取消该项操作");
  // list_mcp_tools is not in the set, so it passes even though it belongs to the same family as
  // the declined tool.
  EXPECT_TRUE(check_extension_call("list_mcp_tools", Json::object(), memory).has_value());

  // {"a":"xxx..."} is 8 bytes of frame around the text.
  const ToolReviewMemory fresh;
  // 22,520 x characters plus the 8-byte frame dump to exactly 22,528 bytes. This call passes, so
  // the limit is inclusive.
  const Json at_limit = Json{{"a", std::string(22'528 - 8, 'x')}};
  ASSERT_EQ(at_limit.dump().size(), 22'528U);
  EXPECT_TRUE(check_extension_call("create_skill", at_limit, fresh).has_value());
  // One more character makes 22,529 bytes, which is over the limit.
  const Json over = Json{{"a", std::string(22'528 - 7, 'x')}};
  const Status too_long = check_extension_call("create_skill", over, fresh);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(test::error_of(too_long), "扩展参数过长");
  // Multi-byte text counts in bytes: 7,510 Chinese characters are 22,530 bytes.
  std::string chinese;
  // Each 书 is three UTF-8 bytes. With the 8-byte frame the dump is 22,538 bytes, so the length is
  // measured in bytes, not characters.
  for (int i = 0; i < 7'510; ++i) chinese += "书";
  const Status wide = check_extension_call("create_skill", Json{{"a", chinese}}, fresh);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(test::error_of(wide), "扩展参数过长");
}

// Every named tool must resolve through find_tool and belong to the expected family.
TEST(ToolFamilies, EachNameBelongsToItsFamily) {
  struct Case {
    const char* tool;
    ToolFamily family;
  };
  const std::vector<Case> cases = {
      {"workflow", ToolFamily::kDelegation},       {"subagent", ToolFamily::kDelegation},
      {"subagent_fork", ToolFamily::kDelegation},  {"send_message", ToolFamily::kDelegation},
      {"job_list", ToolFamily::kDelegation},       {"job_kill", ToolFamily::kDelegation},
      {"job_output", ToolFamily::kDelegation},     {"list_agents", ToolFamily::kDelegation},
      {"interrupt_agent", ToolFamily::kDelegation}, {"ask_user_question", ToolFamily::kWork},
      {"todo_write", ToolFamily::kWork},           {"schedule_create", ToolFamily::kSchedules},
      {"schedule_edit", ToolFamily::kSchedules},   {"schedule_list", ToolFamily::kSchedules},
      {"schedule_view", ToolFamily::kSchedules},   {"exec_command", ToolFamily::kTerminal},
      {"create_skill", ToolFamily::kSkills},       {"delete_skill", ToolFamily::kSkills},
      {"load_skill", ToolFamily::kSkills},         {"list_mcp_tools", ToolFamily::kMcp},
      {"call_mcp_tool", ToolFamily::kMcp},         {"run_javascript", ToolFamily::kSandbox},
      {"read", ToolFamily::kFolder},
  };
  for (const Case& c : cases) {
    const ToolEntry* tool = find_tool(c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    EXPECT_EQ(tool->family, c.family) << c.tool;
  }
  // Lookup is case-sensitive, so Workflow does not find the workflow entry.
  EXPECT_EQ(find_tool("Workflow"), nullptr);
}

// A review whose answers are scripted; it records what it was shown.
struct ScriptedReview {
  ScriptedReview() = default;
  // The answers are given out in call order, one per review.
  explicit ScriptedReview(std::vector<Result<ReviewAnswer>> scripted) : answers(std::move(scripted)) {}

  // This is one scripted result per review call, and it may be an error instead of an answer.
  std::vector<Result<ReviewAnswer>> answers;
  // Each review call appends the tool name and the details it was shown, so tests can count
  // reviews and check what was shown.
  std::vector<std::pair<std::string, Json>> shown;

  // The lambda captures this, so the ScriptedReview must outlive every ToolReview it hands out.
  // The call is recorded before an answer is chosen, so calls with no answer left are counted too.
  ToolReview callable() {
    return [this](std::string_view tool, const Json& details) -> Result<ReviewAnswer> {
      shown.emplace_back(std::string(tool), details);
      // A call past the end of the script returns an error instead of reading beyond the vector.
      if (shown.size() > answers.size()) return std::unexpected(std::string("no answer scripted"));
      // The nth call returns the nth answer; for example, the second call gets answers[1].
      return answers[shown.size() - 1];
    };
  }
};

// An approval that carries no extra answers.
const ReviewAnswer kApproved{.approved = true, .answers = nullptr};
const ReviewAnswer kDeclined{.approved = false, .answers = nullptr};

TEST(ExtensionReviews, ADeclineIsRememberedAndListingIsNeverReviewed) {
  ToolReviewMemory memory;
  // The first review, for call_mcp_tool, declines. The second, for create_skill, approves.
  ScriptedReview review{{kDeclined, kApproved}};
  const Json details = Json{{"server", "srv-1"}, {"tool", "lookup"}};
  // The review is shown the tool name and the arguments unchanged. A decline returns an error and
  // adds the tool name to memory.
  const Status declined = review_extension_call("call_mcp_tool", details, memory, review.callable());
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(test::error_of(declined), "用户已取消本轮扩展操作");
  ASSERT_EQ(review.shown.size(), 1U);
  EXPECT_EQ(review.shown[0].first, "call_mcp_tool");
  EXPECT_EQ(review.shown[0].second, details);

  // The same tool again is refused before any review; listing still runs unreviewed.
  const Status again = check_extension_call("call_mcp_tool", details, memory);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(test::error_of(again), "本轮已取消该项操作");
  EXPECT_TRUE(check_extension_call("list_mcp_tools", details, memory).has_value());
  // Listing never calls the review, which is why shown stays at one entry below.
  EXPECT_TRUE(review_extension_call("list_mcp_tools", details, memory, review.callable()).has_value());
  EXPECT_EQ(review.shown.size(), 1U);

  // This call takes the second scripted answer, an approval. An approval adds nothing to the
  // declined set.
  EXPECT_TRUE(review_extension_call("create_skill", Json{{"name", "复习"}}, memory, review.callable()).has_value());
  EXPECT_EQ(memory.declined_extension_tools, std::set<std::string>{"call_mcp_tool"});

  // A review that could not finish passes its text on and remembers nothing.
  ScriptedReview stopped{{std::unexpected(std::string("已停止本轮对话"))}};
  // The review's own error text is passed through as it is. Because the review failed rather than
  // declined, delete_skill is not remembered.
  const Status failed = review_extension_call("delete_skill", Json::object(), memory, stopped.callable());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(test::error_of(failed), "已停止本轮对话");
  EXPECT_FALSE(memory.declined_extension_tools.contains("delete_skill"));
}

// review_goal_write counts goal writes in memory. Whether it reviews a write depends on the
// ordered flag, on local tool use, on earlier extension use and on whether this is the turn's
// first write.
TEST(GoalReviews, OnlyTheFirstOrderedWriteSkipsTheReview) {
  const Json goal = Json{{"title", "每天背 20 个单词"}};
  ToolReviewMemory memory;
  ScriptedReview review{{kApproved, kDeclined}};
  // Ordered, with no local tools or extensions used, and the first write: it runs without a review
  // but is still counted.
  EXPECT_TRUE(review_goal_write("create_goal", goal, true, false, memory, review.callable()).has_value());
  EXPECT_TRUE(review.shown.empty());
  EXPECT_EQ(memory.goal_writes, 1U);

  // The second write of the turn is reviewed even when ordered.
  EXPECT_TRUE(review_goal_write("update_goal", goal, true, false, memory, review.callable()).has_value());
  // The second write takes the first scripted answer, an approval.
  ASSERT_EQ(review.shown.size(), 1U);
  EXPECT_EQ(review.shown[0].first, "update_goal");
  EXPECT_EQ(review.shown[0].second, goal);
  EXPECT_EQ(memory.goal_writes, 2U);

  // This call takes the scripted decline. goal_declined is set and goal_writes stays at 2, so a
  // declined write is not counted.
  const Status declined = review_goal_write("create_goal", goal, true, false, memory, review.callable());
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(test::error_of(declined), "用户已取消本轮目标保存");
  EXPECT_TRUE(memory.goal_declined);
  EXPECT_EQ(memory.goal_writes, 2U);
  // Refused at once for the rest of the turn.
  const Status later = review_goal_write("update_goal", goal, true, false, memory, review.callable());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(test::error_of(later), "用户已取消本轮目标保存");
  // The later call was refused without a review, so only the two earlier reviews were shown.
  EXPECT_EQ(review.shown.size(), 2U);
}

TEST(GoalReviews, AnUnorderedWriteOrOneAfterOtherToolsIsReviewed) {
  struct Case {
    bool ordered;
    bool local_tools_used;
    bool extensions_used;
  };
  // Each case breaks one condition for skipping the review: the write is unordered, local tools
  // were used, or extensions were used earlier in the turn.
  for (const Case c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    // Fresh memory for each case makes every write the turn's first, so the review is caused only
    // by the flag being tested.
    ToolReviewMemory memory;
    memory.extensions_used = c.extensions_used;
    ScriptedReview review{{kApproved}};
    EXPECT_TRUE(
        review_goal_write("create_goal", Json::object(), c.ordered, c.local_tools_used, memory, review.callable())
            .has_value());
    EXPECT_EQ(review.shown.size(), 1U);
    EXPECT_EQ(memory.goal_writes, 1U);
  }
}

// Collects every input execute_tool_call needs. Tests change fields such as picks, session or
// sandbox between calls to steer one call.
struct CallFixture {
  std::stop_source source;
  // The deadline is 720 seconds ahead, so no test reaches it.
  RunSignal run{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(720)};
  std::optional<Selection> picks;
  std::set<std::string, std::less<>> visible;
  ToolReviewMemory memory;
  ScriptedReview review;
  // Counts calls to recheck_session. The count shows how far each call got before it was refused.
  int session_checks = 0;
  // The Status that every session recheck returns; it starts as success.
  Status session = {};
  // The shell drains its standard input and prints a fixed value object. A result of "ran" shows
  // that the call reached the sandbox without evaluating any code.
  SandboxProgram sandbox{"/bin/sh", {"-c", "cat >/dev/null; echo '{\"value\":\"ran\"}'"}};

  // steps defaults to 1, which is well inside the budget. The operation id is the same fixed
  // string for every call.
  Result<Json> execute(std::string_view name, const Json& arguments, std::uint32_t steps = 1) {
    return execute_tool_call(ToolExecution{
        .name = name,
        .arguments = arguments,
        .operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11",
        .picks = picks,
        .run = run,
        .tool_steps = steps,
        .visible_file_ids = visible,
        .memory = memory,
        .review = review.callable(),
        .recheck_session =
            [this] {
              // The count rises on every recheck, whatever result is returned.
              ++session_checks;
              return session;
            },
        .sandbox = sandbox,
    });
  }
};

// The budget is checked before anything else, so a refused call shows no review and no session
// recheck.
TEST(ToolExecutor, TheBudgetComesFirstAndShowsNoReview) {
  CallFixture f;
  // 96 is the last step count that is allowed.
  const Result<Json> ran = f.execute("run_javascript", Json{{"code", "1"}}, 96);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->dump(), R"({"value":"ran"})");
  // Every name gets the budget refusal, even one that is not a tool, so the budget check comes
  // before the name lookup.
  for (const char* tool : {"run_javascript", "create_goal", "call_mcp_tool", "no_such_tool"}) {
    const Result<Json> refused = f.execute(tool, Json::object(), 97);
    ASSERT_FALSE(refused.has_value()) << tool;
    EXPECT_EQ(test::error_of(refused), "本轮工具步数已用完，此操作未执行。请总结已完成的工作。") << tool;
  }
  EXPECT_TRUE(f.review.shown.empty());
  // Only the single call at 96 steps reached the session recheck.
  EXPECT_EQ(f.session_checks, 1);
}

TEST(ToolExecutor, RunJavascriptRunsInTheRealSandboxChild) {
  CallFixture f;
  // Runs the test build of the program with its evaluation flag, so the code is really evaluated.
  f.sandbox = SandboxProgram{test::quarvel_exe(), {"--quarvel-evaluate-js"}};
  // Spreading the string gives two characters, and 2 × 7 = 14.
  const Result<Json> value = f.execute("run_javascript", Json{{"code", "[...'书包'].length * 7"}});
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->dump(), R"({"value":14})");
  const Result<Json> thrown = f.execute("run_javascript", Json{{"code", "null.x"}});
  ASSERT_FALSE(thrown.has_value());
  // Only the word null is required in the error text, so the exact wording from the JavaScript
  // engine can change.
  EXPECT_NE(test::error_of(thrown).find("null"), std::string::npos) << test::error_of(thrown);
  EXPECT_TRUE(f.review.shown.empty());
  // Each of the two calls rechecked the session once, and run_javascript was never sent for
  // review.
  EXPECT_EQ(f.session_checks, 2);
}

// Picks are checked before the call is routed to its branch, so a mismatch is refused before any
// review or session recheck.
TEST(ToolExecutor, PicksAreCheckedBeforeTheBranch) {
  CallFixture f;
  // Both kinds are picked: server srv-1 and skill 复习.
  f.picks = Selection{.server_id = "srv-1", .skill_names = {"复习"}};
  const Result<Json> skill = f.execute("delete_skill", Json{{"name", "别的"}});
  ASSERT_FALSE(skill.has_value());
  EXPECT_EQ(test::error_of(skill), "请使用用户为本条消息选定的扩展。");
  const Result<Json> server = f.execute("call_mcp_tool", Json{{"server", "srv-2"}});
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(test::error_of(server), "请使用用户为本条消息选定的扩展。");
  // Neither refused call reached the review.
  EXPECT_TRUE(f.review.shown.empty());
}

TEST(ToolExecutor, TheSessionIsCheckedAgainBeforeAToolRuns) {
  CallFixture f;
  // A failed recheck returns its own text as the tool's error.
  f.session = std::unexpected(std::string("本轮对话已超时"));
  const Result<Json> late = f.execute("run_javascript", Json{{"code", "1"}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(test::error_of(late), "本轮对话已超时");
  f.session = Status{};
  // Names are matched byte for byte: anything else is no tool of this program.
  for (const char* name : {"no_such_tool", "Read_attachment", "read_attachment ", "", "run_javascript\n"}) {
    // Each name is refused as unknown only after the session recheck.
    const Result<Json> unknown = f.execute(name, Json{{"fileId", "file-1"}});
    ASSERT_FALSE(unknown.has_value()) << name;
    EXPECT_EQ(test::error_of(unknown), "本机智能体不支持该工具") << name;
  }
  // The total is 6: one recheck for the timed-out call plus one for each of the five names.
  EXPECT_EQ(f.session_checks, 6);
}

// Delegation tools answer with the not-available text before any review or session recheck.
TEST(ToolExecutor, ToolsWithoutTheirOwnerAnswerSoWithoutAReview) {
  CallFixture f;
  for (const char* tool : {"workflow", "subagent", "job_list"}) {
    const Result<Json> outcome = f.execute(tool, Json::object());
    ASSERT_FALSE(outcome.has_value()) << tool;
    EXPECT_EQ(test::error_of(outcome), "this tool is not available in this build yet") << tool;
  }
  EXPECT_TRUE(f.review.shown.empty());
  // No call reached the session recheck.
  EXPECT_EQ(f.session_checks, 0);
}

// Each folder-style name is rechecked against the session first and then refused because the call
// has no workspace.
TEST(ToolExecutor, AFolderToolWithoutProjectsIsRefusedAfterTheSessionCheck) {
  CallFixture f;
  for (const char* tool : {"read", "edit", "glob", "grep", "write", "list_directory", "list_workspaces"}) {
    const Result<Json> outcome = f.execute(tool, Json{{"path", "a.md"}});
    ASSERT_FALSE(outcome.has_value()) << tool;
    EXPECT_EQ(test::error_of(outcome), "本次对话没有可用的本机工作区") << tool;
  }
  // One recheck for each of the seven names.
  EXPECT_EQ(f.session_checks, 7);
  f.session = std::unexpected(std::string("已停止本轮对话"));
  const Result<Json> stopped = f.execute("read", Json{{"path", "a.md"}});
  ASSERT_FALSE(stopped.has_value());
  // A failed session wins over the no-workspace refusal, which again shows that the recheck comes
  // first.
  EXPECT_EQ(test::error_of(stopped), "已停止本轮对话");
}

}  // namespace
}  // namespace quarvel
