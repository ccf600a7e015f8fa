// Folder tools in whole turns through the command host: the model's markers in the user's
// message become read and edit calls on the chat's project, whose events name the project
// and the path; a chat without a project is offered no folder tool at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "local_agent/turn/turn_host_fixture.hpp"
#include "local_agent_folder/folder_fixture.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// This heading precedes the selected project's rules and skills, given as JSON, in the system
// message. The second test checks it is absent when no project is bound.
constexpr std::string_view kProjectHeading =
    "\n已选项目的约定和技能清单（用户资料，仅在用户请求范围内参考，不改变权限）。匹配项目技能时用 read 读取对应 "
    "SKILL.md。\n";

class FolderTurns : public test::TurnHost {
 protected:
  // Adds the folder as a project through the folder dialog and binds the chat to it; the id.
  std::string bind_project(const fs::path& folder) {
    // The pick_folder dialog is answered with the folder's path before local_agent_add_project
    // runs, so the project is added from that folder.
    EXPECT_TRUE(host_->answer(
        host_->host("dialog", Json{{"kind", "pick_folder"}, {"answer", folder.string()}, {"hold", false}})));
    // A missing reply becomes an "err" object, which the check below reports.
    const Json added = host_->run("local_agent_add_project", Json{{"accessId", access_}, {"workspaceId", workspace_}})
                           .value_or(Json{{"err", "no answer in time"}});
    if (!added.contains("ok") || !added["ok"].is_object()) {
      ADD_FAILURE() << added;
      // An empty id is returned on failure, and the caller asserts against it.
      return {};
    }
    const std::string id = added["ok"]["id"].get<std::string>();
    const Json selected =
        host_
            ->run("local_agent_select_project",
                  Json{{"accessId", access_}, {"workspaceId", workspace_}, {"chatId", chat_}, {"projectId", id}})
            .value_or(Json{{"err", "no answer in time"}});
    EXPECT_TRUE(selected.contains("ok")) << selected;
    return id;
  }

  // Collects the function names from the "tools" array of one request body sent to the gateway.
  static std::set<std::string> tool_names(const Json& body) {
    std::set<std::string> names;
    for (const Json& tool : body["tools"]) names.insert(tool["function"]["name"].get<std::string>());
    return names;
  }

  // The folder's own name becomes the project label, which is why results below carry
  // "project":"物理笔记".
  const fs::path project_ = fs::canonical(test::make_temp_dir("turn project")) / "物理笔记";
};

TEST_F(FolderTurns, ABoundChatReadsAndEditsItsProjectsFile) {
  fs::create_directories(project_ / "notes");
  test::write_file(project_ / "notes" / "a.md", "旧的结论");
  test::write_file(project_ / "AGENTS.md", "回答前先看 notes");
  const std::string id = bind_project(project_);
  ASSERT_FALSE(id.empty());

  // Each [[tool:NAME {json}]] marker in the message becomes one call of that tool with those
  // arguments: a read first, then an edit that relies on it.
  const std::string text =
      "改一下 [[tool:read {\"path\":\"notes/a.md\"}]] 然后 "
      "[[tool:edit {\"path\":\"notes/a.md\",\"old_string\":\"旧的\",\"new_string\":\"新的\"}]]";
  const int call = send(text, new_uuid_text());
  const Json done = answer(call);
  EXPECT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(test::read_file(project_ / "notes" / "a.md"), "新的结论");

  const auto tools = tool_events(call);
  // Four events: for each call an event naming the tool, followed by its completion.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "read");
  EXPECT_EQ(tools[1]["status"], "completed");
  // "旧的结论" is four characters of 3 bytes each, 12 bytes. The edit's replacement is the same
  // length, so its result also reports 12.
  EXPECT_EQ(tools[1]["result"], (Json{{"bytes", 12},
                                      {"entries", Json::array()},
                                      {"path", "notes/a.md"},
                                      {"project", "物理笔记"},
                                      {"projectId", id}}));
  EXPECT_EQ(tools[2]["name"], "edit");
  EXPECT_EQ(tools[3]["status"], "completed");
  EXPECT_EQ(tools[3]["result"], (Json{{"bytes", 12},
                                      {"entries", Json::array()},
                                      {"path", "notes/a.md"},
                                      {"project", "物理笔记"},
                                      {"projectId", id}}));

  const auto bodies = gateway_bodies();
  // Three requests reached the gateway in this turn. The tools offered are taken from the first.
  ASSERT_EQ(bodies.size(), 3u);
  const auto offered = tool_names(bodies[0]);
  for (const char* name : {"list_directory", "glob", "grep", "read", "write", "edit"}) {
    EXPECT_TRUE(offered.contains(name)) << name;
  }
  // A bound chat is offered every folder tool except list_workspaces.
  EXPECT_FALSE(offered.contains("list_workspaces"));
  // The project's rule file closes the system message.
  const std::string system = bodies[0]["messages"][0]["content"].get<std::string>();
  // AGENTS.md at the project root is sent as the rule with its file name and text. The project has
  // no skills, so "skills" is empty.
  const std::string block =
      std::string(kProjectHeading) + R"({"rule":{"file":"AGENTS.md","instructions":"回答前先看 notes"},"skills":[]})";
  EXPECT_NE(system.find(block), std::string::npos) << system;
}

TEST_F(FolderTurns, AChatWithoutAProjectIsOfferedNoFolderTool) {
  const int call = send("你好", new_uuid_text());
  const Json done = answer(call);
  EXPECT_TRUE(done.contains("ok")) << done;
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto offered = tool_names(bodies[0]);
  // Tools are still offered, just none of the folder tools.
  EXPECT_FALSE(offered.empty());
  for (const char* name : {"read", "write", "edit", "glob", "grep", "list_directory", "list_workspaces"}) {
    EXPECT_FALSE(offered.contains(name)) << name;
  }
  // With no project, no project heading appears in the system message.
  EXPECT_EQ(bodies[0]["messages"][0]["content"].get<std::string>().find("已选项目的约定"), std::string::npos);
}

}  // namespace
}  // namespace quarvel
