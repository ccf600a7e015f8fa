// Attaching files to a chat in the real application: signed in with the demo learner, the
// page picks files through the open dialog (scripted: two files, a cancel, an empty file, one
// more) and saves a copy of one through the save dialog; the screenshot shows the chips. Then
// a picked file sent with a message: the stand-in model is given it and reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/page_app.hpp"
#include "support/pdf_writer.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Fixture for the page script that tests attachments. It keeps the user's own files in a fresh
// temporary folder, separate from the application's folders.
class AttachmentsApp : public test::PageApp {
 protected:
  AttachmentsApp() : PageApp("attachments_page.js") {}

  // The temporary stream is closed at the end of the statement, so the file is complete before its
  // path is returned. An existing file of that name is overwritten.
  fs::path user_file(const std::string& name, const std::string& bytes) {
    std::ofstream(user_ / name, std::ios::binary) << bytes;
    return user_ / name;
  }
  // Reads the whole file as raw bytes; a file that can't be opened gives an empty string.
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // This member is initialised before the constructor body runs, so user_file can use it from any
  // test.
  const fs::path user_ = test::make_temp_dir("user files");
};

// The expected JSON of one attachment chip as the page reports it: the name, the size text and the
// labels of its two actions.
Json chip(const std::string& name, const std::string& size) {
  return Json{{"name", name}, {"size", size}, {"actions", {"导出", "×"}}};
}

// The DISABLED_ prefix keeps gtest from running this test by itself; the AttachmentsSmoke tests at
// the end run it by name.
TEST_F(AttachmentsApp, DISABLED_InKeyringPicksAndExportsFiles) {
  const std::string pdf = test::pdf_of({test::helvetica_text(72, 720, 12, "Lecture one")});
  // Size check: "# " is 2 bytes, the three CJK characters are 9 bytes in UTF-8, the newlines 3 and
  // the dashes 2000, so 2014 bytes, and 2014 / 1024 ≈ 1.97 prints as "2.0 KB".
  const std::string notes = "# 第一课\n\n" + std::string(2000, '-') + "\n";
  const fs::path lecture = user_file("讲义.pdf", pdf);
  const fs::path notes_file = user_file("笔记.md", notes);
  const fs::path empty = user_file("空.txt", "");
  const fs::path scores = user_file("成绩.csv", "name,score\n");
  const fs::path saved = user_ / "saved" / "笔记副本.md";
  fs::create_directories(saved.parent_path());
  const Json dialogs = Json::array({
      Json{{"kind", "open_files"}, {"answer", {lecture.string(), "file://" + notes_file.string()}}},
      Json{{"kind", "open_files"}, {"answer", nullptr}},
      Json{{"kind", "open_files"}, {"answer", {empty.string()}}},
      Json{{"kind", "save_file"}, {"answer", saved.string()}},
      Json{{"kind", "open_files"}, {"answer", {scores.string()}}},
  });
  const auto snapshot = test::make_temp_dir("snapshot") / "attachments.png";
  auto app = launch("signed-in", {{"QUARVEL_TEST_DIALOGS", write_json(dialogs)},
                                  {"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  // The PDF must fall between 1 KiB and 1 MiB so that its chip shows the "%.1f KB" form computed
  // here.
  ASSERT_GT(pdf.size(), 1024u);
  ASSERT_LT(pdf.size(), 1024u * 1024u);
  char pdf_size[32];
  std::snprintf(pdf_size, sizeof pdf_size, "%.1f KB", static_cast<double>(pdf.size()) / 1024);
  const Json picked = Json::array({chip("讲义.pdf", pdf_size), chip("笔记.md", "2.0 KB")});
  EXPECT_EQ(results["picked"], (Json{{"note", "已添加 2 个附件"}, {"isError", false}, {"chips", picked}}))
      << results.dump(2);
  // A cancelled pick leaves the chips as they were and shows no note.
  EXPECT_EQ(results["cancelled"], (Json{{"note", ""}, {"isError", false}, {"chips", picked}}));
  // Picking an empty file is refused with an error note, and the chips stay unchanged.
  EXPECT_EQ(results["refused"], (Json{{"note", "所选文件为空"}, {"isError", true}, {"chips", picked}}));
  EXPECT_EQ(results["exported"], (Json{{"note", "已保存“笔记.md”的副本"}, {"isError", false}, {"chips", picked}}));
  EXPECT_EQ(bytes_of(saved), notes);
  // The lecture's chip was removed, so only the notes remain.
  EXPECT_EQ(results["removed"], Json::array({chip("笔记.md", "2.0 KB")}));
  // The last pick adds to the remaining chips; at 11 bytes, the CSV's size is shown in bytes, not
  // KB.
  EXPECT_EQ(results["last"], (Json{{"note", "已添加 1 个附件"},
                                   {"isError", false},
                                   {"chips", {chip("笔记.md", "2.0 KB"), chip("成绩.csv", "11 B")}}}));
  keep_snapshot(*app, snapshot, "attachments.png", "the chips of picked files");
  end(*app);

  // What the dialogs were asked: the open dialog's one filter, the save dialog the file's name.
  auto exit_line = app->report().with("exit");
  ASSERT_EQ(exit_line.size(), 1u) << app->diagnostics();
  // Every open dialog gets the same single filter and no proposed name, while the save dialog
  // proposes the name of the exported file.
  const Json open_request = Json::parse(R"({"kind":"open_files","title":"","proposedName":"","filters":[{"name":"本机资料",
      "extensions":["txt","md","markdown","csv","tsv","json","pdf","docx","xlsx","pptx","jpg","jpeg","png","webp"]}]})");
  const Json save_request = Json::parse(R"({"kind":"save_file","title":"","proposedName":"笔记.md","filters":[]})");
  // Four opens and one save, in the order of the scripted answers.
  EXPECT_EQ(exit_line[0]["dialogs"], Json::array({open_request, open_request, open_request, save_request, open_request}))
      << exit_line[0].dump(2);
}

// What the model was sent as the text of a request's last user message.
std::string last_user_text(const Json& body) {
  std::string text;
  for (const Json& message : body["messages"]) {
    // The last user message with string content wins; messages whose content is not a string are
    // skipped, and if none qualify the result is empty.
    if (message["role"] == "user" && message["content"].is_string()) text = message["content"].get<std::string>();
  }
  return text;
}

TEST_F(AttachmentsApp, DISABLED_InKeyringSendsAPickedFileToTheModel) {
  const std::string notes = "# 第一课\n牛顿第一定律：物体保持静止或匀速直线运动。\n";
  const fs::path notes_file = user_file("笔记.md", notes);
  const Json dialogs = Json::array({Json{{"kind", "open_files"}, {"answer", {notes_file.string()}}}});
  const auto snapshot = test::make_temp_dir("snapshot") / "attachment-sent.png";
  auto app = launch("send", {{"QUARVEL_TEST_DIALOGS", write_json(dialogs)}, {"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  // The notes are under 1 KiB, so the chip shows the exact byte count followed by " B".
  const std::string size = std::to_string(notes.size()) + " B";
  EXPECT_EQ(results["picked"], (Json{{"note", "已添加 1 个附件"}, {"isError", false}, {"chips", {chip("笔记.md", size)}}}))
      << results.dump(2);
  // value() with a default turns a missing fileId into an empty string, so the ASSERT below fails
  // instead of throwing.
  const std::string id = results.value("fileId", "");
  ASSERT_FALSE(id.empty()) << results.dump(2);
  EXPECT_EQ(results["chipsWhileRunning"], Json::array()) << "the chips go with the message";
  EXPECT_EQ(results["note"], "");
  EXPECT_EQ(results["messages"], (Json::array({
                                     Json{{"role", "user"},
                                          {"files", {Json{{"id", id}, {"name", "笔记.md"}, {"size", size}}}},
                                          {"tools", Json::array()}},
                                     Json{{"role", "assistant"},
                                          {"files", Json::array()},
                                          {"tools", {"read_attachment · completed"}}},
                                 })))
      << results["messages"].dump(2);

  // The first request names the file among the message's attachments; the second carries
  // the page the model read.
  const auto calls = gateway_->requests();
  // The first call carries the user's message; the second follows the read_attachment tool step.
  ASSERT_EQ(calls.size(), 2u);
  // Parsing with exceptions turned off, so a body that isn't JSON doesn't throw.
  const Json first = Json::parse(calls[0].body, nullptr, false);
  const std::string sent = last_user_text(first);
  // The attachment metadata follows the user's own text after this header, as a JSON array.
  const std::string header = "\n\n本机附件（元数据）\n";
  const auto metadata = sent.find(header);
  ASSERT_NE(metadata, std::string::npos) << sent;
  EXPECT_TRUE(sent.starts_with("这份笔记讲了什么？")) << sent;
  const Json listed = Json::parse(sent.substr(metadata + header.size()), nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << sent;
  EXPECT_EQ(listed[0].value("id", ""), id) << listed;
  EXPECT_EQ(listed[0].value("name", ""), "笔记.md") << listed;
  const Json second = Json::parse(calls[1].body, nullptr, false);
  std::string read;
  // The content of the last tool message is the reading result, itself JSON with the file's id and
  // its full text.
  for (const Json& message : second["messages"]) {
    if (message["role"] == "tool") read = message["content"].get<std::string>();
  }
  const Json page = Json::parse(read, nullptr, false);
  EXPECT_EQ(page.value("fileId", ""), id) << read;
  EXPECT_EQ(page.value("text", ""), notes) << read;

  keep_snapshot(*app, snapshot, "attachment-sent.png", "a message sent with a picked file");
  end(*app);
}

// Runs the disabled fixture test by its full gtest name, so it only runs through this wrapper.
TEST(AttachmentsSmoke, PicksAndExportsFilesThroughThePage) {
  test::run_page_test_in_keyring("AttachmentsApp.DISABLED_InKeyringPicksAndExportsFiles");
}

TEST(AttachmentsSmoke, SendsAPickedFileToTheModel) {
  test::run_page_test_in_keyring("AttachmentsApp.DISABLED_InKeyringSendsAPickedFileToTheModel");
}

}  // namespace
}  // namespace quarvel
