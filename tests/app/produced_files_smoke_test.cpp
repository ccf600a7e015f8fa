// A chat's produced files in the real application: the page lists the files of a turn the
// test writes into the account's database as the agent's run would, previews a picture and
// a note, saves the edited note, opens an Office report (the probe's opener records it) and
// saves a copy of the picture through the scripted save dialog; then a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/page_app.hpp"
#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_store/turns.hpp"
#include "services/model_gateway.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProducedFilesApp : public test::PageApp {
 protected:
  ProducedFilesApp() : PageApp("produced_files_page.js") {}

  // One turn of the workspace's one chat that drew cat.png and presented plan.md and
  // report.docx from the chat's outputs folder, written as the agent's run writes them.
  void write_turn(const std::string& workspace) {
    auto found = only_chat_outputs(workspace);
    ASSERT_TRUE(found.has_value()) << found.error();
    AccountConnection& agent = *found->agent;
    const std::string& chat = found->chat;
    outputs_ = found->outputs;
    std::ofstream(outputs_ / "cat.png", std::ios::binary) << picture_;
    std::ofstream(outputs_ / "plan.md", std::ios::binary) << "# 复习计划\n- 数学";
    std::ofstream(outputs_ / "report.docx", std::ios::binary) << "PK docx";

    const Clock& clock = system_clock_source();
    const std::string turn = new_uuid_text();
    auto begun = begin_turn(agent, clock, workspace, chat, turn, "画一只猫，再整理复习计划", Json::array());
    ASSERT_TRUE(begun.has_value() && *begun);
    ASSERT_TRUE(append_assistant_text(agent, workspace, chat, turn, "画好了，计划和报告也在下面。").has_value());
    const auto event = [&](const std::string& name, const std::string& path, std::size_t bytes) {
      Json value{{"at", 1}, {"contentOffset", 0}, {"name", name}, {"operationId", new_uuid_text()},
                 {"status", "completed"}};
      value["result"] = Json{{"bytes", bytes}, {"location", "output"}, {"path", path}, {"projectId", nullptr}};
      ASSERT_TRUE(insert_tool_event(agent, workspace, chat, turn, write_json(value)).has_value());
    };
    event("generate_image", "cat.png", picture_.size());
    event("present_file", "plan.md", 23);
    event("present_file", "report.docx", 7);
    ASSERT_TRUE(finish_turn(agent, clock, workspace, chat, turn, "completed", std::nullopt).has_value());
  }

  const std::string picture_ = fake::stand_in_png("一只橘猫", 96, 64);
  fs::path outputs_;
};

TEST_F(ProducedFilesApp, DISABLED_InKeyringUsesATurnsFilesThroughThePage) {
  const auto folder = test::make_temp_dir("produced");
  const auto snapshot = folder / "produced-files.png";
  const auto copy = folder / "copy.png";
  const Json dialogs = Json::array({Json{{"kind", "save_file"}, {"answer", copy.string()}}});
  auto app = launch("signed-in", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}, {"QUARVEL_TEST_DIALOGS", dialogs.dump()}});
  const auto reported = results_after_opened(*app, [this] { write_turn("w1"); });
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  EXPECT_EQ(results["files"], (Json{"cat.png", "plan.md", "report.docx"}));
  EXPECT_EQ(results["openButtons"], (Json{"report.docx"}));
  EXPECT_EQ(results["picturePreview"], std::to_string(picture_.size()) + " 字节");
  EXPECT_EQ(results["pictureSize"], (Json{96, 64}));
  EXPECT_EQ(results["noteText"], "# 复习计划\n- 数学");
  EXPECT_EQ(results["saved"], "已保存");
  EXPECT_EQ(results["opened"], "已在编辑器中打开");
  EXPECT_EQ(results["exported"], "已另存");
  EXPECT_EQ(read_file(outputs_ / "plan.md"), "# 复习计划\n- 数学\n- 每天背 20 个单词");
  EXPECT_EQ(read_file(copy), picture_);

  keep_snapshot(*app, snapshot, "produced-files.png", "a turn's produced files");
  end(*app);
  auto exit_line = app->report().with("exit");
  ASSERT_EQ(exit_line.size(), 1u) << app->diagnostics();
  EXPECT_EQ(exit_line[0]["opened"],
            Json::array({Json{{"kind", "path"}, {"target", (fs::canonical(outputs_) / "report.docx").string()}}}));
}

TEST(ProducedFilesSmoke, UsesATurnsFilesThroughThePage) {
  test::run_page_test_in_keyring("ProducedFilesApp.DISABLED_InKeyringUsesATurnsFilesThroughThePage");
}

}  // namespace
}  // namespace quarvel
