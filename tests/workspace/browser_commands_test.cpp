// Opening the maker's pages and workspace links in the browser, and saving files the page
// hands over, through the headless command host with its recording opener and scripted
// dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/hashes.hpp"
#include "support/command_host_client.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using test::read_file;
using test::write_file;

constexpr const char* kBadLink = "链接无效";
constexpr const char* kUnsafeLink = "只支持安全的网页链接";
constexpr const char* kTooLarge = "文件超过保存限制";
constexpr const char* kNotBase64 = "文件内容无效";

class BrowserCommands : public ::testing::Test {
 protected:
  BrowserCommands() {
    auto status = host_.answer(host_.host("sign_in", Json{{"userId", "u1"}}));
    if (!status || !status->contains("ok")) throw std::runtime_error("sign-in failed");
    access_id_ = (*status)["ok"]["accessId"].get<std::string>();
  }

  Json run(const std::string& command, Json args, test::CommandHostClient::Millis wait = test::CommandHostClient::kDefaultWait) {
    return host_.answer(host_.call(command, args), wait).value_or(Json{{"missing", "no answer in time"}});
  }

  Json open_url(const std::string& url) { return run("workspace_open_url", Json{{"accessId", access_id_}, {"url", url}}); }

  Json export_file(const std::string& name, const std::string& data) {
    return run("workspace_export", Json{{"accessId", access_id_}, {"filename", name}, {"data", data}},
               std::chrono::seconds(60));
  }

  void answer_save_dialog(const Json& answer) {
    ASSERT_TRUE(host_.answer(host_.host("dialog", Json{{"kind", "save_file"}, {"answer", answer}})));
  }

  Json opened() { return (*host_.answer(host_.host("opened")))["ok"]; }
  Json dialogs() { return (*host_.answer(host_.host("dialogs")))["ok"]; }

  test::ScopedEnv web_origin_{"QUARVEL_WEB_ORIGIN", "https://web.example.test"};
  test::CommandHostClient host_;
  std::string access_id_;
  std::filesystem::path folder_ = test::make_temp_dir("exports");
};

TEST_F(BrowserCommands, TheTermsAndPrivacyPagesOpenOnTheWebOriginWithoutASession) {
  ASSERT_TRUE(host_.answer(host_.call("auth_logout")));
  EXPECT_EQ(run("auth_open_page", Json{{"page", "terms"}}).value("ok", Json("missing")), nullptr);
  EXPECT_EQ(run("auth_open_page", Json{{"page", "privacy"}}).value("ok", Json("missing")), nullptr);
  for (const char* page : {"Terms", "help", "", "../terms"}) {
    Json answer = run("auth_open_page", Json{{"page", page}});
    ASSERT_TRUE(answer.contains("err")) << page;
    EXPECT_EQ(answer["err"], "不支持的页面") << page;
  }
  const Json expected = Json::array({Json{{"kind", "url"}, {"target", "https://web.example.test/terms"}},
                                     Json{{"kind", "url"}, {"target", "https://web.example.test/privacy"}}});
  EXPECT_EQ(opened(), expected);
}

TEST_F(BrowserCommands, AnOpenerFailureIsTheCommandsError) {
  ASSERT_TRUE(host_.answer(host_.host("openerFails", Json{{"text", "no browser here"}})));
  Json page = run("auth_open_page", Json{{"page", "terms"}});
  ASSERT_TRUE(page.contains("err")) << page;
  EXPECT_EQ(page["err"], "no browser here");
  Json link = open_url("https://example.com/");
  ASSERT_TRUE(link.contains("err")) << link;
  EXPECT_EQ(link["err"], "no browser here");
}

TEST_F(BrowserCommands, OnlyHttpsLinksWithoutCredentialsUpToTheLimitReachTheOpener) {
  const std::string base = "https://example.com/";
  const std::string at_limit = base + std::string(4096 - base.size(), 'a');
  const struct {
    std::string url;
    Json outcome;  // the opened text, or the error
    bool opens;
  } cases[] = {
      {"HTTPS://Example.COM/a b?q=1#top", "https://example.com/a%20b?q=1#top", true},
      {at_limit, at_limit, true},
      {at_limit + "a", kUnsafeLink, false},
      {"http://example.com/", kUnsafeLink, false},
      {"javascript:alert(1)", kUnsafeLink, false},
      {"file:///etc/passwd", kUnsafeLink, false},
      {"https://user@example.com/", kUnsafeLink, false},
      {"https://:secret@example.com/", kUnsafeLink, false},
      {"https://user:secret@example.com/", kUnsafeLink, false},
      {"wss://example.com/", kUnsafeLink, false},
      {"example.com/page", kBadLink, false},
      {"https://", kBadLink, false},
      {"", kBadLink, false},
  };
  Json expected = Json::array();
  for (const auto& c : cases) {
    Json answer = open_url(c.url);
    if (c.opens) {
      EXPECT_EQ(answer.value("ok", Json("missing")), nullptr) << c.url << ": " << answer;
      expected.push_back(Json{{"kind", "url"}, {"target", c.outcome}});
    } else {
      ASSERT_TRUE(answer.contains("err")) << c.url << ": " << answer;
      EXPECT_EQ(answer["err"], c.outcome) << c.url;
    }
  }
  EXPECT_EQ(opened(), expected);
}

TEST_F(BrowserCommands, LinksAndExportsNeedTheSession) {
  for (Json answer : {run("workspace_open_url", Json{{"accessId", "other"}, {"url", "https://example.com/"}}),
                      run("workspace_export", Json{{"accessId", "other"}, {"filename", "a.txt"}, {"data", ""}})}) {
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"], test::texts::kSignInRequired);
  }
  EXPECT_EQ(opened(), Json::array());
  EXPECT_EQ(dialogs(), Json::array());
}

TEST_F(BrowserCommands, AnExportProposesTheCleanedNameAndWritesTheDecodedBytes) {
  const std::string name = "a/b:c?d\\e*f\"g<h>i|j\x01k\x7f" "l\xc2\x85m \xe6\x96\x87.\xe4\xbb\xb6 .txt";
  const std::string target = (folder_ / "saved.bin").string();
  answer_save_dialog(target);
  const std::string bytes("\x00\xff binary \r\n", 12);
  EXPECT_EQ(export_file(name, base64_encode(bytes)).value("ok", Json("missing")), true);
  EXPECT_EQ(read_file(target), bytes);
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (Json{{"kind", "save_file"},
                            {"title", ""},
                            {"filters", Json::array()},
                            {"proposedName", "a-b-c-d-e-f-g-h-i-j-k-l-m \xe6\x96\x87.\xe4\xbb\xb6 .txt"}}));
}

TEST_F(BrowserCommands, ExportNamesAreCutTo100CharactersAndBarsAllBecomeDashes) {
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "\xe5\xad\x97";  // 字
  answer_save_dialog(nullptr);
  answer_save_dialog(nullptr);
  EXPECT_EQ(export_file(long_name, "").value("ok", Json("missing")), false);
  EXPECT_EQ(export_file("|||", "").value("ok", Json("missing")), false);
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 2u);
  std::string first_100;
  for (int i = 0; i < 100; ++i) first_100 += "\xe5\xad\x97";
  EXPECT_EQ(shown[0]["proposedName"], first_100);
  EXPECT_EQ(shown[1]["proposedName"], "---");
}

TEST_F(BrowserCommands, ACancelledExportWritesNothingAndAnEmptyFileIsWritten) {
  const auto target = folder_ / "empty.txt";
  answer_save_dialog(nullptr);
  EXPECT_EQ(export_file("empty.txt", "").value("ok", Json("missing")), false);
  EXPECT_FALSE(std::filesystem::exists(target));
  answer_save_dialog(target.string());
  EXPECT_EQ(export_file("empty.txt", "").value("ok", Json("missing")), true);
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(BrowserCommands, ExportSizesAreCheckedBeforeTheDialog) {
  const std::string at_limit(33'554'432, 'x');
  const auto target = folder_ / "big.bin";
  answer_save_dialog(target.string());
  EXPECT_EQ(export_file("big.bin", base64_encode(at_limit)).value("ok", Json("missing")), true);
  EXPECT_EQ(std::filesystem::file_size(target), at_limit.size());

  const std::string over = base64_encode(at_limit + "y");  // decodes to one byte too many
  const std::string too_long_text(47'185'921, 'A');
  for (const std::string* data : {&over, &too_long_text}) {
    Json answer = export_file("big.bin", *data);
    ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["err"], kTooLarge);
  }
  for (const char* data : {"not base64!", "QUJD\n", "QUI", "-_-_", "QUJDRA"}) {
    Json answer = export_file("x", data);
    ASSERT_TRUE(answer.contains("err")) << data << ": " << answer;
    EXPECT_EQ(answer["err"], kNotBase64) << data;
  }
  EXPECT_EQ(dialogs().size(), 1u) << "no dialog for a refused file";
}

TEST_F(BrowserCommands, AnExportReplacesAnExistingFileWholeAndKeepsItsMode) {
  const auto target = folder_ / "report.txt";
  write_file(target, std::string(10'000, 'o'));
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  answer_save_dialog(target.string());
  EXPECT_EQ(export_file("report.txt", base64_encode("new")).value("ok", Json("missing")), true);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1) << "no temporary file left";
}

TEST_F(BrowserCommands, AWriteThatFailsAfterTheBytesLeavesTheOldTargetAndNoTemporaryFile) {
  // The new bytes are written in full beside the target, then cannot take its place.
  const auto target = folder_ / "taken";
  std::filesystem::create_directory(target);
  write_file(target / "inside.txt", "old");
  answer_save_dialog(target.string());
  Json answer = export_file("taken", base64_encode("replacement"));
  ASSERT_TRUE(answer.contains("err")) << answer;
  EXPECT_NE(answer["err"].get<std::string>().find("Is a directory"), std::string::npos) << answer;
  EXPECT_EQ(read_file(target / "inside.txt"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1) << "no temporary file left";
}

TEST_F(BrowserCommands, SigningOutWhileTheSaveDialogIsOpenWritesNothing) {
  const auto target = folder_ / "late.txt";
  ASSERT_TRUE(host_.answer(host_.host("dialog", Json{{"kind", "save_file"}, {"answer", target.string()}, {"hold", true}})));
  const int export_id = host_.call("workspace_export",
                                   Json{{"accessId", access_id_}, {"filename", "late.txt"}, {"data", base64_encode("x")}});
  ASSERT_TRUE(test::eventually([&] { return dialogs().size() == 1; }));
  ASSERT_TRUE(host_.answer(host_.call("auth_logout")));
  ASSERT_TRUE(host_.answer(host_.host("release_dialogs")));
  auto answer = host_.answer(export_id);
  ASSERT_TRUE(answer && answer->contains("err")) << answer.value_or(Json());
  EXPECT_EQ((*answer)["err"], test::texts::kSignInRequired);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace quarvel
