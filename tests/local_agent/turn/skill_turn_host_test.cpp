// The skill tools in whole turns through the command host: the gateway stand-in calls them,
// the test answers their review cards as the page would, and the account database shows
// what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/skill_texts.hpp"
#include "local_agent/turn/turn_host_fixture.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

class SkillTurn : public test::TurnHost {
 protected:
  // The host's profile outlives one test: each starts without skills.
  void SetUp() override {
    TurnHost::SetUp();
    ASSERT_TRUE(test::exec_sql(database(), "DELETE FROM local_personal_skills"));
  }
  Json save_args(const std::string& name, const std::string& description, const std::string& instructions) const {
    return Json{{"accessId", access_},
                {"workspaceId", workspace_},
                {"name", name},
                {"description", description},
                {"instructions", instructions}};
  }
  // "name|description" of every skill row of the workspace.
  std::vector<std::string> skill_rows() {
    return test::sql_rows(database(), "SELECT name || '|' || description FROM local_personal_skills WHERE "
                                      "workspace_id='" + workspace_ + "' ORDER BY name");
  }
  static Json skill(const std::string& name, const std::string& description = "写作文时用",
                    const std::string& instructions = "1. 列提纲") {
    return Json{{"name", name}, {"description", description}, {"instructions", instructions}};
  }
};

TEST_F(SkillTurn, AnApprovedSaveStoresTheSkill) {
  script_tool_calls({{"create_skill", skill("essay")}});
  const std::string turn = new_uuid_text();
  const int call = send("把流程存成技能", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  EXPECT_EQ(reviews(call)[0]["title"], "保存个人技能");
  EXPECT_TRUE(answer_review(turn, review, true).contains("ok"));
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["status"], "completed");
  EXPECT_EQ(finals[0]["result"], (Json{{"name", "essay"}}));
  EXPECT_EQ(skill_rows(), std::vector<std::string>{"essay|写作文时用"});
  EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");
}

TEST_F(SkillTurn, ADeclineRefusesTheSameToolForTheRestOfTheTurnWithoutACard) {
  script_tool_calls({{"create_skill", skill("essay")}, {"create_skill", skill("other")}});
  const std::string turn = new_uuid_text();
  const int call = send("存两个技能", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  EXPECT_TRUE(answer_review(turn, review, false).contains("ok"));
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(reviews(call).size(), 1u);
  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["result"], (Json{{"error", texts::kExtensionDeclined}}));
  EXPECT_EQ(finals[1]["status"], "failed");
  EXPECT_EQ(finals[1]["result"], (Json{{"error", texts::kExtensionAlreadyDeclined}}));
  EXPECT_TRUE(skill_rows().empty());
}

TEST_F(SkillTurn, RefusalsBeforeTheCardShowNone) {
  struct Case {
    const char* why;
    std::string tool;
    Json arguments;
    std::string_view error;
  };
  // {"description":"d","instructions":"…","name":"n"} is 48 bytes around the instructions.
  const Case cases[] = {
      {"a built-in skill", "delete_skill", Json{{"name", "builtin:slides"}}, texts::kSkillNotOwn},
      {"a skill that is not there", "delete_skill", Json{{"name", "missing"}}, texts::kSkillNotFound},
      {"arguments of 22,529 bytes", "create_skill", skill("n", "d", std::string(22'529 - 48, 'x')),
       texts::kExtensionArgumentsTooLong},
  };
  for (const Case& c : cases) {
    script_tool_calls({{c.tool, c.arguments}});
    const std::string turn = new_uuid_text();
    const int call = send("试试", turn, new_chat());
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}})) << c.why;
    EXPECT_TRUE(reviews(call).empty()) << c.why;
    const auto finals = tool_outcomes(call);
    ASSERT_EQ(finals.size(), 1u) << c.why;
    EXPECT_EQ(finals[0]["result"], (Json{{"error", c.error}})) << c.why;
  }
  EXPECT_TRUE(skill_rows().empty());
}

TEST_F(SkillTurn, ASkillReplacedWhileItsDeleteCardIsShownStays) {
  ASSERT_EQ(command("local_agent_save_skill", save_args("essay", "旧的", "1. 列提纲"))["ok"]["name"], "essay");
  script_tool_calls({{"delete_skill", Json{{"name", "essay"}}}});
  const std::string turn = new_uuid_text();
  const int call = send("删掉 essay", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  EXPECT_EQ(reviews(call)[0]["title"], "删除个人技能");
  Json removal{{"accessId", access_}, {"workspaceId", workspace_}, {"kind", "skill"}, {"id", "essay"}};
  EXPECT_TRUE(command("local_agent_remove_extension", removal).contains("ok"));
  ASSERT_EQ(command("local_agent_save_skill", save_args("essay", "新的", "1. 列提纲"))["ok"]["name"], "essay");
  EXPECT_TRUE(answer_review(turn, review, true).contains("ok"));
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["result"], (Json{{"error", texts::kSkillChanged}}));
  EXPECT_EQ(skill_rows(), std::vector<std::string>{"essay|新的"});
}

TEST_F(SkillTurn, ACancelAtTheCardWritesNothing) {
  script_tool_calls({{"create_skill", skill("essay")}});
  const std::string turn = new_uuid_text();
  const int call = send("存成技能", turn);
  ASSERT_FALSE(wait_for_review(call).empty());
  EXPECT_TRUE(cancel(turn).contains("ok"));
  EXPECT_EQ(answer(call)["err"], "已停止本轮对话");
  EXPECT_TRUE(skill_rows().empty());
  EXPECT_TRUE(turn_row(turn).starts_with("cancelled|已停止本轮对话|")) << turn_row(turn);
}

TEST_F(SkillTurn, ListsAndLoadsTheBuiltInSkillsWithTheCatalogueTitle) {
  script_tool_calls({{"list_skills", Json::object()}, {"load_skill", Json{{"name", "builtin:review"}}}});
  const std::string turn = new_uuid_text();
  const int call = send("有哪些技能", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["result"]["count"], 5);
  EXPECT_EQ(finals[0]["result"]["entries"], Json::array({"教学课件", "样式设计", "中文教学文档", "错题复盘", "引导式答疑"}));
  EXPECT_EQ(finals[1]["status"], "completed");
  EXPECT_EQ(finals[1]["result"], (Json{{"name", "错题复盘"}}));
}

TEST_F(SkillTurn, AnEmptyWorkspacesTurnOffersTheBuiltInSkillsInItsSystemText) {
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string system = bodies[0]["messages"][0]["content"].get<std::string>();
  const std::string heading =
      "本机扩展目录（名称和描述仅用于匹配任务，不授予权限）。匹配时先 load_skill 再按需使用。对用户提及技能时使用目录中的中文展示名（title），工具参数使用 name。MCP 使用 server 的 id，先 list_mcp_tools 查找工具。\n";
  const auto at = system.find(heading);
  ASSERT_NE(at, std::string::npos) << system;
  const Json listed = Json::parse(system.substr(at + heading.size(), system.find('\n', at + heading.size()) -
                                                                        (at + heading.size())),
                                  nullptr, false);
  ASSERT_TRUE(listed.is_object()) << system.substr(at);
  EXPECT_EQ(listed["servers"], Json::array());
  std::vector<std::string> names;
  for (const Json& entry : listed["skills"]) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"builtin:slides", "builtin:visual", "builtin:word", "builtin:review",
                                             "builtin:tutor"}));
  std::vector<std::string> tools;
  for (const Json& tool : bodies[0]["tools"]) tools.push_back(tool["function"]["name"].get<std::string>());
  EXPECT_EQ(tools, (std::vector<std::string>{
                       "read_attachment", "write_markdown", "ask_user_question", "todo_write", "schedule_create",
                       "schedule_list", "schedule_view", "schedule_edit", "workflow", "subagent", "subagent_fork",
                       "list_agents", "send_message", "interrupt_agent", "job_list", "job_output", "job_kill",
                       "exec_command", "visual_design", "present_file", "generate_image", "run_javascript",
                       "list_skills", "load_skill", "create_skill", "delete_skill", "list_goals", "get_goal",
                       "create_goal", "update_goal", "memory_read", "memory_write", "memory_delete"}));
}

TEST_F(SkillTurn, PicksNarrowTheSkillsAndAPickedSkillThatIsGoneStartsNoTurn) {
  ASSERT_EQ(command("local_agent_save_skill", save_args("essay", "写作文时用", "1. 列提纲"))["ok"]["name"], "essay");
  ASSERT_EQ(command("local_agent_save_skill", save_args("notes", "记笔记时用", "1. 摘要"))["ok"]["name"], "notes");
  Json args = send_args("用选中的技能", new_uuid_text());
  args["extensions"] = Json{{"serverId", nullptr}, {"skillNames", Json::array({"notes", "builtin:slides"})}};
  script_tool_calls({{"list_skills", Json::object()}, {"load_skill", Json{{"name", "essay"}}}});
  const int call = host_->call("local_agent_send", args);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["result"]["entries"], Json::array({"notes", "教学课件"}));
  EXPECT_EQ(finals[1]["result"], (Json{{"error", texts::kExtensionNotPicked}}));

  Json removal{{"accessId", access_}, {"workspaceId", workspace_}, {"kind", "skill"}, {"id", "notes"}};
  EXPECT_TRUE(command("local_agent_remove_extension", removal).contains("ok"));
  const std::string gone = new_uuid_text();
  Json again = send_args("再来", gone);
  again["extensions"] = args["extensions"];
  const int refused = host_->call("local_agent_send", again);
  EXPECT_EQ(answer(refused)["err"], "选中的个人技能已不可用，请在「＋」中重新选择。");
  EXPECT_EQ(turn_row(gone), "");
}

}  // namespace
}  // namespace quarvel
