// The tool table: every tool of the catalogue in its order, what a turn offers, and the
// runs that stand in for tools whose owners have not landed.
#include "local_agent/tools/tool_table.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "local_agent/tools/tool_executor.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Every tool the catalogue may offer, in the catalogue's order.
const Names kCatalogue = {
    "read_attachment", "write_markdown",  "ask_user_question", "todo_write",     "schedule_create", "schedule_list",
    "schedule_view",   "schedule_edit",   "workflow",          "subagent",       "subagent_fork",   "list_agents",
    "send_message",    "interrupt_agent", "job_list",          "job_output",     "job_kill",        "list_directory",
    "glob",            "grep",            "read",              "write",          "edit",            "list_workspaces",
    "exec_command",    "visual_design",   "present_file",      "generate_image", "run_javascript",  "list_skills",
    "load_skill",      "create_skill",    "delete_skill",      "list_mcp_tools", "call_mcp_tool",   "list_goals",
    "get_goal",        "create_goal",     "update_goal",       "memory_read",    "memory_write",    "memory_delete",
};

// Walks the table in its order and keeps a tool when it has no offered predicate or its predicate
// accepts the offer, so a tool without a predicate is offered in every turn; the result keeps
// table order, which the equality checks against without() rely on.
Names offered_names(const ToolOffer& offer) {
  Names names;
  for (const ToolEntry& tool : tool_table()) {
    if (tool.offered == nullptr || tool.offered(offer)) names.emplace_back(tool.name);
  }
  return names;
}

// Takes the list by value and erases each name that appears in left_out, keeping the order of the
// rest; names in left_out that are absent change nothing, so without(kCatalogue, {}) is the whole
// catalogue.
Names without(Names names, const Names& left_out) {
  std::erase_if(names, [&](const std::string& name) { return std::ranges::find(left_out, name) != left_out.end(); });
  return names;
}

TEST(ToolTable, HoldsEveryToolOfTheCatalogueInItsOrder) {
  Names names;
  for (const ToolEntry& tool : tool_table()) names.emplace_back(tool.name);
  // Whole-vector equality fails on an added, dropped or reordered entry, not only a renamed one.
  EXPECT_EQ(names, kCatalogue);
  for (const std::string& name : kCatalogue) {
    const ToolEntry* tool = find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(tool->name, name);
  }
  // find_tool is expected to match exact names only: a capital letter, a trailing space or
  // newline, the empty name and names outside the catalogue all give nullptr.
  for (const char* name : {"Read", "read ", "run_javascript\n", "", "web_search", "tool"}) {
    EXPECT_EQ(find_tool(name), nullptr) << name;
  }
}

TEST(ToolTable, EveryToolRunsOrAnswersAndEveryOfferedToolIsComplete) {
  // A picked server plus two projects with all_projects is the offer that leaves no tool out, so
  // every definition can be asked for with it.
  const ToolOffer everything{.server_picked = true, .folders = ProjectFolders{.projects = 2, .all_projects = true}};
  for (const ToolEntry& tool : tool_table()) {
    EXPECT_NE(tool.run, nullptr) << tool.name;
    if (tool.definition != nullptr) {
      // A definition, when present, must carry its own tool's name under function.name.
      EXPECT_EQ(tool.definition(everything)["function"]["name"], tool.name) << tool.name;
    }
    // Entries not marked built are only held to having a run; definition and summary are required
    // from built entries alone.
    if (!tool.built) continue;
    EXPECT_NE(tool.definition, nullptr) << tool.name;
    // These hand their value to the final event as it is.
    if (tool.name != "present_file" && tool.name != "generate_image" && tool.family != ToolFamily::kDelegation) {
      EXPECT_NE(tool.summary, nullptr) << tool.name;
    }
  }
  EXPECT_TRUE(tool_runs_in_this_build("run_javascript"));
  EXPECT_TRUE(tool_runs_in_this_build("visual_design"));
  EXPECT_TRUE(tool_runs_in_this_build("read_attachment"));
  EXPECT_TRUE(tool_runs_in_this_build("present_file"));
  EXPECT_TRUE(tool_runs_in_this_build("generate_image"));
  for (const char* name : {"schedule_create", "schedule_list", "schedule_view", "schedule_edit", "list_goals",
                           "get_goal", "create_goal", "update_goal"}) {
    EXPECT_TRUE(tool_runs_in_this_build(name)) << name;
  }
  EXPECT_TRUE(tool_runs_in_this_build("exec_command"));
  // A name absent from the table is reported as not running in this build.
  EXPECT_FALSE(tool_runs_in_this_build("no_such_tool"));
}

TEST(ToolTable, FolderToolsComeWithFoldersAndMcpToolsWithAServer) {
  const Names folder = {"list_directory", "glob", "grep", "read", "write", "edit", "list_workspaces"};
  struct Case {
    const char* name;
    ToolOffer offer;
    Names left_out;
  };
  // With no folders and no server, the seven folder tools and both MCP tools are left out; one
  // project without all_projects brings back every folder tool except list_workspaces; a server
  // alone brings back the MCP tools but no folder tool.
  const std::vector<Case> cases = {
      {"no folders, no server", {},
       Names{"list_directory", "glob", "grep", "read", "write", "edit", "list_workspaces", "list_mcp_tools",
             "call_mcp_tool"}},
      {"one project", {.server_picked = false, .folders = ProjectFolders{.projects = 1, .all_projects = false}},
       Names{"list_workspaces", "list_mcp_tools", "call_mcp_tool"}},
      {"all projects and a server", {.server_picked = true, .folders = ProjectFolders{.projects = 3, .all_projects = true}},
       Names{}},
      {"a server without folders", {.server_picked = true, .folders = std::nullopt}, folder},
  };
  // Comparing against without(kCatalogue, ...) checks order as well as membership, since
  // offered_names keeps the table's order.
  for (const Case& c : cases) EXPECT_EQ(offered_names(c.offer), without(kCatalogue, c.left_out)) << c.name;
}

TEST(ToolTable, FamiliesThatOtherPartsTreatAlike) {
  for (const char* name : {"read", "edit", "glob", "grep", "write", "list_directory", "list_workspaces"}) {
    EXPECT_TRUE(is_folder_tool(name)) << name;
  }
  for (const char* name : {"list_goals", "get_goal", "create_goal", "update_goal"}) EXPECT_TRUE(is_goal_tool(name)) << name;
  for (const char* name : {"memory_read", "memory_write", "memory_delete"}) EXPECT_TRUE(is_memory_tool(name)) << name;
  // The family checks are expected to match exact names only, so a near name, a bare prefix like
  // goal or memory, the empty name, or a tool from another family all answer false.
  for (const char* name : {"Read", "read ", "list_directories", "goal", "memory", "", "present_file"}) {
    EXPECT_FALSE(is_folder_tool(name) || is_goal_tool(name) || is_memory_tool(name)) << name;
  }
}

// Holds what a ToolExecution borrows: the stop source behind the run's cancel token, a 720 s
// deadline, no picks, one visible file id and a review memory. run_entry reads these fields at
// each call, so a change made between calls, such as clearing visible or stopping the source,
// reaches the next call.
struct CallFixture {
  std::stop_source source;
  RunSignal run{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + 720s};
  std::optional<Selection> picks;
  std::set<std::string, std::less<>> visible{"file-1"};
  ToolReviewMemory memory;

  Result<Json> run_entry(std::string_view name, const Json& arguments, SandboxProgram sandbox = {}) {
    const ToolEntry* tool = find_tool(name);
    // An unknown name gives the error "no entry" without running anything.
    if (tool == nullptr) return std::unexpected(std::string("no entry"));
    return tool->run(ToolExecution{.name = name,
                                   .arguments = arguments,
                                   .operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11",
                                   .picks = picks,
                                   .run = run,
                                   .tool_steps = 1,
                                   .visible_file_ids = visible,
                                   .memory = memory,
                                   .review = {},
                                   .recheck_session = {},
                                   .sandbox = std::move(sandbox)});
  }
};

TEST(ToolTable, ReadAttachmentNamesOnlyVisibleFiles) {
  CallFixture f;
  // A numeric id, a missing key, an id outside visible, a bare string and a null id must all be
  // refused with the same text before any work starts.
  for (const Json& arguments : {Json{{"fileId", 1}}, Json::object(), Json{{"fileId", "file-2"}}, Json("file-1"),
                                Json{{"fileId", nullptr}}}) {
    const Result<Json> outcome = f.run_entry("read_attachment", arguments);
    ASSERT_FALSE(outcome.has_value()) << arguments.dump();
    EXPECT_EQ(test::error_of(outcome), "只能读取已在当前对话发送的附件") << arguments.dump();
  }
  // Past the check, the work needs the turn's account store, which this fixture has not.
  const Result<Json> visible = f.run_entry("read_attachment", Json{{"fileId", "file-1"}});
  ASSERT_FALSE(visible.has_value());
  EXPECT_EQ(test::error_of(visible), "this tool is not available in this build yet");
  // With visible emptied, write_markdown still returns the build's unavailable error, so that
  // answer does not depend on the visible file ids.
  f.visible.clear();
  const Result<Json> write = f.run_entry("write_markdown", Json::object());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(test::error_of(write), "this tool is not available in this build yet");
}

TEST(ToolTable, RunJavascriptGoesToTheSandbox) {
  CallFixture f;
  // The shell drains its whole input, then prints a fixed object, which the tool returns as its
  // parsed value.
  const Result<Json> answer = f.run_entry("run_javascript", Json{{"code", "1"}},
                                          SandboxProgram{"/bin/sh", {"-c", "cat >/dev/null; echo '{\"value\":2}'"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"value":2})");
  // Stopping the source cancels the run's token, so the next call is refused with the stop text
  // even though no sandbox program is given.
  f.source.request_stop();
  const Result<Json> stopped = f.run_entry("run_javascript", Json{{"code", "1"}});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(test::error_of(stopped), "已停止本轮对话");
}

}  // namespace
}  // namespace quarvel
