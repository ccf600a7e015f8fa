// scripts/check_include_order over small source trees written for each case.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// One source tree and the check's whole expected output for it; the name is only streamed into
// failure messages to tell the cases apart.
struct Case {
  std::string name;
  Files files;          // path under the tree's root, content
  std::string report;   // every line the check prints, with "ROOT" for the tree's root
};

// Writes each file under a fresh temporary folder and returns that folder as the tree's root. A
// path listed twice ends with its later content, since each stream truncates the file.
std::filesystem::path write_tree(const Files& files) {
  const auto root = test::make_temp_dir("src");
  for (const auto& [path, content] : files) {
    // The stream does not create folders. So "local_agent/tools/families/sandbox_tools.cpp" needs
    // its three parent levels made before it can be written.
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path) << content;
  }
  return root;
}

// Swaps every "ROOT" in the expected report for the real temporary path. The next search starts
// after the inserted path, so a root that itself holds "ROOT" is not replaced again. For example,
// "ROOT/a:1" with root "/tmp/x" becomes "/tmp/x/a:1": the match at 0 is replaced, the search
// resumes at 6, and it finds nothing more.
std::string with_root(std::string text, const std::filesystem::path& root) {
  for (auto at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at)) {
    text.replace(at, 4, root.string());
    at += root.string().size();
  }
  return text;
}

// Runs the check with the tree's root as its only argument and empty standard input, and returns
// its exit code and both outputs.
test::ProcessResult check(const std::filesystem::path& root) {
  test::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);  // a bound for a busy machine, not a speed goal
  return test::run_process(test::source_dir() / "scripts/check_include_order", {root.string()}, "", options);
}

// Every include here points into the same folder or one lower in the order, or names a header with
// no folder, such as "quickjs.h" or <sqlite3.h>. The tree also holds an include that is commented
// out and one inside a string literal, so neither may count as a directive.
TEST(IncludeOrder, AcceptsIncludesOfTheSameAndLowerFolders) {
  const auto root = write_tree({
      {"common/text.hpp", "#pragma once\n#include <string>\n"},
      {"platform/reply.hpp", "#include \"common/text.hpp\"\n"},
      {"store/sqlite.cpp", "#include \"store/sqlite.hpp\"\n#include <sqlite3.h>\n#include \"platform/reply.hpp\"\n"},
      {"auth/session.cpp", "#include \"store/sqlite.hpp\"\n#include \"command/command_call.hpp\"\n"},
      {"updates/commands.hpp", "#include \"auth/session.hpp\"\n"},
      {"local_agent_store/chats.cpp", "#include \"auth/session.hpp\"\n"},
      {"local_agent_folder/tools.cpp", "#include \"local_agent_store/chats.hpp\"\n"},
      {"local_agent_files/pdf/pages.cpp", "#include \"local_agent_folder/tools.hpp\"\n"},
      {"local_agent_goals/goals.cpp", "#include \"local_agent_files/pdf/pages.hpp\"\n#include \"workspace/relay.hpp\"\n"},
      {"local_agent/javascript/sandbox.cpp",
       "#include \"local_agent/run/runs.hpp\"\n#include \"local_agent_goals/goals.hpp\"\n#include \"quickjs.h\"\n"},
      // Inside local_agent: subfolders below, the same subfolder at any depth, and the
      // folder's own files above every subfolder.
      {"local_agent/turn/turn_driver.cpp",
       "#include \"local_agent/turn/turn_driver.hpp\"\n#include \"local_agent/tools/tool_table.hpp\"\n"
       "#include \"local_agent/context/model_context.hpp\"\n#include \"local_agent/model_reply/model_reply.hpp\"\n"},
      {"local_agent/tools/families/sandbox_tools.cpp",
       "#include \"local_agent/tools/tool_entry.hpp\"\n#include \"local_agent/javascript/sandbox.hpp\"\n"},
      {"local_agent/run_commands.cpp", "#include \"local_agent/commands.hpp\"\n#include \"local_agent/turn/turn.hpp\"\n"},
      {"main/command_table.cpp", "#include \"updates/commands.hpp\"\n#include \"local_agent/commands.hpp\"\n"},
      // Commented out, or not an include line.
      {"common/json.cpp", "// #include \"main/core.hpp\"\nconst char* k = \"#include \\\"main/core.hpp\\\"\";\n"},
  });
  // Success means exit 0 and nothing on standard output. Both outputs are printed if the exit code
  // differs, to show what the check objected to.
  const auto run = check(root);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

// Each case gets its own tree, so one case's files cannot change another's report. The expected
// reports fix the format "PATH:LINE: \"FOLDER\" includes \"HEADER\", which is not below it". A
// subfolder is named by its top folder, except inside local_agent, where the subfolder itself is
// named.
TEST(IncludeOrder, NamesEveryFileAndLineThatIncludesAFolderNotBelowIt) {
  const std::vector<Case> cases = {
      {"upwards",
       {{"store/account_store.cpp", "#include \"store/account_store.hpp\"\n\n#include \"auth/session.hpp\"\n"}},
       "ROOT/store/account_store.cpp:3: \"store\" includes \"auth/session.hpp\", which is not below it\n"},
      {"into main, with spaces in the directive",
       {{"updates/update_endpoint.cpp", "#include <string>\n  #  include \"main/update_target.hpp\"\n"}},
       "ROOT/updates/update_endpoint.cpp:2: \"updates\" includes \"main/update_target.hpp\", which is not below it\n"},
      {"between siblings",
       {{"store/a.hpp", "#include \"command/command_call.hpp\"\n"},
        {"tutor/sockets.cpp", "#include \"frames/frames.hpp\"\n"}},
       "ROOT/store/a.hpp:1: \"store\" includes \"command/command_call.hpp\", which is not below it\n"
       "ROOT/tutor/sockets.cpp:1: \"tutor\" includes \"frames/frames.hpp\", which is not below it\n"},
      {"a subfolder counts as its subsystem",
       {{"local_agent_store/chats.cpp", "#include \"local_agent/javascript/sandbox_child.hpp\"\n"},
        {"platform/gtk/bridge.cpp", "#include \"common/json.hpp\"\n#include \"main/app_config.hpp\"\n"}},
       "ROOT/local_agent_store/chats.cpp:1: \"local_agent_store\" includes \"local_agent/javascript/sandbox_child.hpp\", "
       "which is not below it\n"
       "ROOT/platform/gtk/bridge.cpp:2: \"platform\" includes \"main/app_config.hpp\", which is not below it\n"},
      {"a folder without a place in the order",
       {{"search/index.cpp", "#include \"common/text.hpp\"\n"}, {"common/text.cpp", "#include \"search/index.hpp\"\n"}},
       "ROOT/search: folder \"search\" has no place in the include order (scripts/check_include_order)\n"},
      {"upwards between local_agent's subfolders",
       {{"local_agent/run/runs.cpp", "#include \"local_agent/run/runs.hpp\"\n#include \"local_agent/turn/turn_request.hpp\"\n"},
        {"local_agent/tools/families/sandbox_tools.cpp", "#include \"local_agent/context/history_texts.hpp\"\n"}},
       "ROOT/local_agent/run/runs.cpp:2: \"local_agent/run\" includes \"local_agent/turn/turn_request.hpp\", which is "
       "not below it\n"
       "ROOT/local_agent/tools/families/sandbox_tools.cpp:1: \"local_agent/tools\" includes "
       "\"local_agent/context/history_texts.hpp\", which is not below it\n"},
      {"between sibling subfolders, and from a subfolder into the folder's own files",
       {{"local_agent/context/model_context.cpp", "#include \"local_agent/compaction/compaction_plan.hpp\"\n"},
        {"local_agent/turn/turn_runner.cpp", "#include \"local_agent/commands.hpp\"\n"}},
       "ROOT/local_agent/context/model_context.cpp:1: \"local_agent/context\" includes "
       "\"local_agent/compaction/compaction_plan.hpp\", which is not below it\n"
       "ROOT/local_agent/turn/turn_runner.cpp:1: \"local_agent/turn\" includes \"local_agent/commands.hpp\", which is not "
       "below it\n"},
      {"a subfolder of local_agent without a place in its order",
       {{"local_agent/planner/plan.cpp", "#include \"local_agent/run/runs.hpp\"\n"}},
       "ROOT/local_agent/planner: folder \"planner\" has no place in the include order (local_agent in "
       "scripts/check_include_order)\n"},
  };
  // An ASSERT here stops the whole test at the first case with a wrong exit code, so later cases
  // go unchecked until it is fixed. An output mismatch only records a failure and moves on.
  for (const Case& c : cases) {
    const auto root = write_tree(c.files);
    const auto run = check(root);
    ASSERT_EQ(run.exit_code, 1) << c.name << "\n" << run.out << run.err;
    // Compared as one string, so the order of reported lines matters. In the "between siblings"
    // case, store/a.hpp comes before tutor/sockets.cpp. In the "a folder without a place in the
    // order" case, only the folder's line is expected, with no line for common/text.cpp including
    // "search/index.hpp".
    EXPECT_EQ(run.out, with_root(c.report, root)) << c.name;
  }
}

}  // namespace
}  // namespace quarvel
