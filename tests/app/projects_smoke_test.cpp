// The chat view's work folders in the real application: signed in with the demo learner,
// the page adds folders through the folder dialog (scripted), removes one and creates a chat
// that uses the one left, as a person would; the screenshot shows the panel and the chat.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/page_app.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class ProjectsApp : public test::PageApp {
 protected:
  ProjectsApp() : PageApp("projects_page.js") {}
};

TEST_F(ProjectsApp, DISABLED_InKeyringAddsRemovesAndUsesWorkFolders) {
  const auto folders = std::filesystem::canonical(test::make_temp_dir("folders"));
  std::filesystem::create_directories(folders / "课程" / "物理");
  std::filesystem::create_directories(folders / "课程" / "化学");
  const Json dialogs = Json::array({
      Json{{"kind", "pick_folder"}, {"answer", (folders / "课程" / "物理").string()}},
      Json{{"kind", "pick_folder"}, {"answer", (folders / "课程" / "化学").string()}},
      Json{{"kind", "pick_folder"}, {"answer", nullptr}},
      Json{{"kind", "pick_folder"}, {"answer", (folders / "课程" / "已删除").string()}},
      Json{{"kind", "confirm"}, {"answer", true}},
  });
  const auto snapshot = test::make_temp_dir("snapshot") / "projects.png";
  auto app = launch("signed-in", {{"QUARVEL_TEST_DIALOGS", write_json(dialogs)},
                                  {"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  EXPECT_EQ(results["read"], "这个工作空间还没有对话");
  EXPECT_EQ(results["before"], "还没有添加文件夹");
  EXPECT_EQ(results["added"], (Json{"已添加本机工作区“物理”", "已添加本机工作区“化学”", "没有添加文件夹",
                                    "工作文件夹已移动、被替换或无法访问，请重新选择。"}));
  EXPECT_EQ(results["listed"], (Json{"化学 位于 课程", "物理 位于 课程"}));
  EXPECT_EQ(results["choices"], (Json{"全部本机工作区", "化学", "物理"}));
  EXPECT_EQ(results["removed"], "已移除“化学”");
  EXPECT_EQ(results["afterRemove"], Json{"物理 位于 课程"});
  EXPECT_NE(results["detail"].get<std::string>().find("文件夹 物理"), std::string::npos) << results["detail"];

  keep_snapshot(*app, snapshot, "projects.png", "the work folders of the chat view");
  end(*app);
}

TEST(ProjectsSmoke, AddsRemovesAndUsesWorkFoldersThroughThePage) {
  test::run_page_test_in_keyring("ProjectsApp.DISABLED_InKeyringAddsRemovesAndUsesWorkFolders");
}

}  // namespace
}  // namespace quarvel
