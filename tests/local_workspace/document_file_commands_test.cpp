// Importing documents from files and exporting them to files, through the headless command
// host with scripted open and save dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "local_workspace/local_workspace_host.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using test::read_file;
using test::write_file;

// The commands' refusal texts, compared exactly.
constexpr const char* kNoWorkspace = "工作空间不存在";
constexpr const char* kNotHere = "资料不存在或不属于当前空间";
constexpr const char* kNotTextFile = "请选择 TXT 或 Markdown 资料";
constexpr const char* kTooLarge = "资料超过 2 MiB，请拆分后导入";
constexpr const char* kNotUtf8 = "请选择 UTF-8 编码的文字资料";
constexpr const char* kTitleRule = "标题需要 1 至 120 个字符";

// Counts in characters; used to build long titles and file names.
std::string repeat(const std::string& part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

class DocumentFileCommands : public test::LocalWorkspaceHost {
 protected:
  void answer_dialog(const std::string& kind, const Json& answer, bool hold = false) {
    // Scripts the next dialog of the given kind; with hold set, the dialog stays open until the
    // host is sent release_dialogs.
    ASSERT_TRUE(host_.answer(host_.host("dialog", Json{{"kind", kind}, {"answer", answer}, {"hold", hold}})));
  }

  // Writes the file, picks it in the open dialog and imports it.
  Json import(const std::string& name, const std::string& bytes) {
    const auto path = folder_ / name;
    write_file(path, bytes);
    answer_dialog("open_file", path.string());
    // Returns the raw answer, with either "ok" or "err", so callers can check both outcomes.
    return run("import_document", Json{{"workspaceId", workspace_}});
  }

  Json export_to(const std::string& id, const Json& chosen) {
    // A path answers the save dialog; null answers it as cancelled.
    answer_dialog("save_file", chosen);
    return run("export_document", Json{{"workspaceId", workspace_}, {"id", id}});
  }

  // Every dialog shown so far, with its title, filters and proposed name.
  Json dialogs() { return (*host_.answer(host_.host("dialogs")))["ok"]; }
  int document_count() { return ok("workspace_snapshot", Json{{"workspaceId", workspace_}})["totalDocuments"]; }

  // A new temporary folder for each test, so emptiness and file counts are checked in the test's
  // own folder.
  std::filesystem::path folder_ = test::make_temp_dir("files");
};

TEST_F(DocumentFileCommands, AnImportedFileBecomesADraftMaterialTitledAfterItsName) {
  // The file name minus its extension becomes the title. The bytes are stored as read, carriage
  // returns included.
  Json stored = import("线性代数 笔记.md", "# 矩阵\r\n\xef\xbb\xbf正文");
  ASSERT_TRUE(stored.contains("ok")) << stored;
  const Json& document = stored["ok"];
  EXPECT_EQ(document["kind"], "material");
  EXPECT_EQ(document["status"], "draft");
  EXPECT_EQ(document["title"], "线性代数 笔记");
  EXPECT_EQ(document["body"], "# 矩阵\r\n\xef\xbb\xbf正文");
  EXPECT_EQ(document["revision"], 1);
  EXPECT_EQ(document["workspaceId"], workspace_);
  EXPECT_EQ(ok("read_document", Json{{"workspaceId", workspace_}, {"id", document["id"]}}), document);
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  // The open dialog offers one filter with three extensions and proposes no name.
  EXPECT_EQ(shown[0], (Json{{"kind", "open_file"},
                            {"title", ""},
                            {"filters", Json::array({Json{{"name", "文字资料"}, {"extensions", {"txt", "md", "markdown"}}}})},
                            {"proposedName", ""}}));
}

TEST_F(DocumentFileCommands, OnlyTxtAndMarkdownExtensionsInAnyCaseAreImported) {
  const struct {
    std::string name;
    const char* error;  // nullptr: imported
  } cases[] = {
      {"a.txt", nullptr},         {"b.MD", nullptr},          {"c.markdown", nullptr}, {"d.MarkDown", nullptr},
      {"e.mar\xe2\x84\xaa" "down", nullptr},  // Kelvin sign, whose lower case is "k"
      {"f.rtf", kNotTextFile},    {".md", kNotTextFile},      {"noextension", kNotTextFile},
      {"g.md.rtf", kNotTextFile},
  };
  for (const auto& c : cases) {
    Json answer = import(c.name, "text");
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.contains("ok")) << c.name << ": " << answer;
    } else {
      ASSERT_TRUE(answer.contains("err")) << c.name << ": " << answer;
      EXPECT_EQ(answer["err"], c.error) << c.name;
    }
  }
  EXPECT_EQ(document_count(), 5);
}

TEST_F(DocumentFileCommands, TheSizeLimitIsTwoMebibytesAndTheTextMustBeUtf8) {
  // Exactly 2,097,152 bytes is accepted; one byte more is refused with kTooLarge.
  Json at_limit = import("full.txt", std::string(2'097'152, 'a'));
  ASSERT_TRUE(at_limit.contains("ok")) << at_limit.dump().substr(0, 200);
  EXPECT_EQ(at_limit["ok"]["body"].get<std::string>().size(), 2'097'152u);

  Json over = import("over.txt", std::string(2'097'153, 'a'));
  ASSERT_TRUE(over.contains("err")) << over.dump().substr(0, 200);
  EXPECT_EQ(over["err"], kTooLarge);

  // Each of these byte strings is not valid UTF-8 and is refused with kNotUtf8. Only the file at
  // the limit is stored.
  for (const std::string& bytes : {std::string("gbk \xc4\xe3\xba\xc3"), std::string("\xed\xa0\x80 surrogate"),
                                   std::string("cut \xe4\xb8")}) {
    Json answer = import("encoded.txt", bytes);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"], kNotUtf8);
  }
  EXPECT_EQ(document_count(), 1);
}

TEST_F(DocumentFileCommands, TitlesAreCutTo100CharactersAndABlankOneIsRefused) {
  // 150 characters in 250 bytes, within the file system's 255 per name.
  Json long_name = import(repeat("题", 50) + std::string(100, 'a') + ".txt", "body");
  ASSERT_TRUE(long_name.contains("ok")) << long_name;
  EXPECT_EQ(long_name["ok"]["title"], repeat("题", 50) + std::string(50, 'a'));

  // The stem is spaces only, so it trims to nothing and gets the title rule.
  Json blank = import("   .md", "body");
  ASSERT_TRUE(blank.contains("err")) << blank;
  EXPECT_EQ(blank["err"], kTitleRule);
  EXPECT_EQ(document_count(), 1);
}

TEST_F(DocumentFileCommands, ImportChecksComeFirstAndCancelStoresNothing) {
  Json missing_file = run("import_document", Json{{"workspaceId", workspace_}});  // nothing scripted: cancelled
  // value with a "missing" default tells a null "ok", which means cancelled, from an absent one.
  EXPECT_EQ(missing_file.value("ok", Json("missing")), nullptr);

  // A wrong workspace and a wrong session are both refused before any dialog opens, so the dialog
  // count stays at the cancelled call's one.
  Json no_workspace = run("import_document", Json{{"workspaceId", "nowhere"}});
  ASSERT_TRUE(no_workspace.contains("err")) << no_workspace;
  EXPECT_EQ(no_workspace["err"], kNoWorkspace);
  Json no_session = run("import_document", Json{{"accessId", "other"}, {"workspaceId", workspace_}});
  ASSERT_TRUE(no_session.contains("err")) << no_session;
  EXPECT_EQ(no_session["err"], test::texts::kSignInRequired);
  EXPECT_EQ(dialogs().size(), 1u) << "only the first call showed a dialog";

  // The chosen file does not exist; the error carries the system's message, and nothing is stored.
  answer_dialog("open_file", (folder_ / "gone.txt").string());
  Json unreadable = run("import_document", Json{{"workspaceId", workspace_}});
  ASSERT_TRUE(unreadable.contains("err")) << unreadable;
  EXPECT_NE(unreadable["err"].get<std::string>().find("No such file or directory"), std::string::npos) << unreadable;
  EXPECT_EQ(document_count(), 0);
}

TEST_F(DocumentFileCommands, SigningOutWhileTheImportDialogIsOpenStoresNothing) {
  const auto path = folder_ / "late.md";
  write_file(path, "late");
  answer_dialog("open_file", path.string(), /*hold=*/true);
  // call returns at once with an id; the answer is collected after the dialog is released.
  const int import_id = host_.call("import_document", Json{{"accessId", access_id_}, {"workspaceId", workspace_}});
  ASSERT_TRUE(test::eventually([&] { return dialogs().size() == 1; }));
  // Signing out while the dialog is held means the import must check the session again after the
  // dialog returns. The count is read straight from the database file.
  ASSERT_TRUE(host_.answer(host_.call("auth_logout")));
  ASSERT_TRUE(host_.answer(host_.host("release_dialogs")));
  auto answer = host_.answer(import_id);
  ASSERT_TRUE(answer && answer->contains("err")) << answer.value_or(Json());
  EXPECT_EQ((*answer)["err"], test::texts::kSignInRequired);
  EXPECT_EQ(test::sql_rows(database(), "SELECT COUNT(*) FROM documents"), std::vector<std::string>{"0"});
}

TEST_F(DocumentFileCommands, AnExportWritesTheBodyUnderTheCleanedTitleAndImportsBackAsANewDocument) {
  // The title's "/", ":" and "?" each become "-" in the proposed name. The body is written as
  // stored, with mixed line endings intact.
  Json saved = save(note("a/b:c?d", "第一行\r\n第二行\n"));
  const auto target = folder_ / "exported.md";
  EXPECT_EQ(export_to(saved["id"], target.string()).value("ok", Json("missing")), true);
  EXPECT_EQ(read_file(target), "第一行\r\n第二行\n");
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (Json{{"kind", "save_file"},
                            {"title", ""},
                            {"filters", Json::array({Json{{"name", "Markdown"}, {"extensions", {"md"}}}})},
                            {"proposedName", "a-b-c-d.md"}}));

  // Importing the exported file makes a new material draft with the same body and leaves the
  // original document unchanged.
  answer_dialog("open_file", target.string());
  Json again = run("import_document", Json{{"workspaceId", workspace_}});
  ASSERT_TRUE(again.contains("ok")) << again;
  EXPECT_NE(again["ok"]["id"], saved["id"]);
  EXPECT_EQ(again["ok"]["kind"], "material");
  EXPECT_EQ(again["ok"]["status"], "draft");
  EXPECT_EQ(again["ok"]["body"], saved["body"]);
  EXPECT_EQ(ok("read_document", Json{{"workspaceId", workspace_}, {"id", saved["id"]}}), saved);
}

TEST_F(DocumentFileCommands, ExportNamesAreCutTo80CharactersAndCancelWritesNothing) {
  Json saved = save(note(repeat("名", 120), "body"));
  // A cancelled save dialog answers false and writes nothing; the proposed name is the first 80 of
  // the title's 120 characters, plus ".md".
  EXPECT_EQ(export_to(saved["id"], nullptr).value("ok", Json("missing")), false);
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["proposedName"], repeat("名", 80) + ".md");
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(DocumentFileCommands, ControlCharactersOfATitleAreReplacedInTheProposedName) {
  // \x01, \x7f and U+0085 each become "-"; the trailing tab leaves no mark in the proposed name.
  Json saved = save(note("第一\x01章\x7f末\u0085尾\t", "body"));
  EXPECT_EQ(export_to(saved["id"], nullptr).value("ok", Json("missing")), false);
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["proposedName"], "第一-章-末-尾.md");
}

TEST_F(DocumentFileCommands, AnExportReplacesAnExistingFileAndAMissingDocumentShowsNoDialog) {
  Json saved = save(note("计划", "新的正文"));
  const auto target = folder_ / "plan.md";
  // The export overwrites the existing larger file completely, and the folder still holds only
  // that one file.
  write_file(target, std::string(5000, 'x'));
  EXPECT_EQ(export_to(saved["id"], target.string()).value("ok", Json("missing")), true);
  EXPECT_EQ(read_file(target), "新的正文");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);

  // An unknown id and an unknown workspace give the same text; neither shows a dialog, nor does a
  // wrong session, so only the first export's dialog is counted.
  for (const Json& args : {Json{{"workspaceId", workspace_}, {"id", "no-such-id"}},
                           Json{{"workspaceId", "nowhere"}, {"id", saved["id"]}}}) {
    Json answer = run("export_document", args);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"], kNotHere);
  }
  Json no_session = run("export_document", Json{{"accessId", "other"}, {"workspaceId", workspace_}, {"id", saved["id"]}});
  ASSERT_TRUE(no_session.contains("err")) << no_session;
  EXPECT_EQ(no_session["err"], test::texts::kSignInRequired);
  EXPECT_EQ(dialogs().size(), 1u);
}

}  // namespace
}  // namespace quarvel
