// The pick and export commands as the page calls them: the headless command host with a
// signed-in session, the account service stand-in confirming workspace membership, the
// scripted open and save dialogs, real files, and the chat's real "files" folder, which the
// test also fills directly as another import would.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/file_texts.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "local_agent_files/office_fixtures.hpp"
#include "local_agent_folder/folder_fixture.hpp"
#include "store/chat_folders.hpp"
#include "support/eventually.hpp"
#include "support/signed_in_host.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;

constexpr std::string_view kSignInRequired = "AUTH_REQUIRED: 请先登录Quarvel";
constexpr std::string_view kChatMissing = "本机对话不存在或不属于当前空间";

// Each test gets a freshly created chat in workspace "w1" and its own temporary folder of user
// files. The helpers script the dialog answers, run the commands, and inspect the chat's "files"
// folder directly through the store's own functions.
class AttachmentCommandsHost : public test::SignedInHost {
 protected:
  // The chat is created through the command itself, so its folder exists as the commands expect.
  // The returned "id" becomes the default sessionId for every later args() call.
  AttachmentCommandsHost() { chat_ = ok("local_agent_create_chat", args())["id"]; }

  // accessId and workspaceId are always overwritten with the fixture's values. sessionId is only
  // filled in when the caller gave none, so a test can point at another chat but must change
  // accessId after this returns.
  Json args(Json more = Json::object()) {
    more["accessId"] = access_id_;
    more["workspaceId"] = "w1";
    if (!more.contains("sessionId")) more["sessionId"] = chat_;
    return more;
  }

  // Chooses these entries (null: cancels) in the open dialog and picks them: the answer line.
  Json pick(const Json& chosen) {
    // The answer has to be scripted before the command runs, because the command opens the dialog
    // while it runs.
    answer_dialog("open_files", chosen);
    return run("local_agent_pick_files", args());
  }
  // Chooses `target` (null: cancels) in the save dialog and exports the attachment.
  Json export_to(const std::string& file_id, const Json& target) {
    // As with pick, the save dialog's answer is queued first. Unlike pick, a missing or malformed
    // fileId is refused before this dialog is shown.
    answer_dialog("save_file", target);
    return run("local_agent_export_file", args(Json{{"fileId", file_id}}));
  }

  // A file of the user's with these bytes.
  std::string user_file(const std::string& name, const std::string& bytes) {
    test::write_file(user_ / name, bytes);
    return (user_ / name).string();
  }
  // The chat's "files" folder, made when missing, as the store makes it.
  fs::path files() {
    // With create=true the chat folder is made when missing. An error result and an empty inner
    // value both throw, so a test stops loudly instead of reading the wrong folder.
    auto chat = chat_dir_path(account_dir(), "w1", chat_, /*create=*/true);
    if (!chat || !*chat) throw std::runtime_error("no chat folder");
    auto folder = ensure_chat_subdir(**chat, "files");
    if (!folder) throw std::runtime_error(folder.error());
    return *folder;
  }
  std::size_t attachments() {
    // This goes through the store's counter, so one damaged record in the folder makes the helper
    // throw rather than return a smaller number.
    auto totals = count_chat_attachments(files());
    if (!totals) throw std::runtime_error(totals.error());
    return totals->count;
  }
  // Imports items straight into the chat's folder, as an earlier pick would have.
  Json plant(const std::vector<NewAttachment>& items) {
    // This skips the dialogs and the sign-in gate but not the store's own checks. Planting past
    // the 64-attachment limit therefore throws. The result is the records array, whose "id"
    // members name the new folders.
    auto records = import_attachments(files(), items);
    if (!records) throw std::runtime_error(records.error());
    return *records;
  }

  std::string chat_;
  // Export tests compare this folder's listing exactly, so every file written here has to appear
  // in those expectations.
  const fs::path user_ = test::make_temp_dir("user files");
};

TEST_F(AttachmentCommandsHost, ACancelledPickImportsNothing) {
  // The "missing" default means an error answer cannot compare equal. A cancelled pick answers an
  // empty list, not an error.
  EXPECT_EQ(pick(nullptr).value("ok", Json("missing")), Json::array());
  // An unscripted dialog is cancelled too.
  EXPECT_EQ(ok("local_agent_pick_files", args()), Json::array());
  // Both cancelled dialogs are recorded. The first one pins an empty title and proposed name and a
  // single filter whose fourteen extensions are those of the accepted-file table.
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (Json{{"kind", "open_files"},
                            {"title", ""},
                            {"proposedName", ""},
                            {"filters", Json::array({Json{{"name", "本机资料"},
                                                          {"extensions", {"txt", "md", "markdown", "csv", "tsv", "json",
                                                                          "pdf", "docx", "xlsx", "pptx", "jpg", "jpeg",
                                                                          "png", "webp"}}}})}}));
  EXPECT_EQ(attachments(), 0u);
}

TEST_F(AttachmentCommandsHost, PickedFilesAreImportedInTheDialogsOrderByteForByte) {
  const std::string photo = test::png_file(test::flat_rows(4000, 3000, {200, 120, 40, 255}));
  const std::string docx = test::docx_of(test::document_xml({"第一段"}));
  const Json chosen = {user_file("讲义 .txt", "\xEF\xBB\xBF" "第一行"), user_file("photo.png", photo),
                       "file://" + user_file("报告.docx", docx)};
  const Json picked = pick(chosen);
  ASSERT_TRUE(picked.contains("ok")) << picked;
  const Json& records = picked["ok"];
  ASSERT_EQ(records.size(), 3u);
  const std::vector<Json> expected = {
      Json{{"kind", "document"}, {"mimeType", "text/plain"}, {"name", "讲义 .txt"}, {"size", 12}},
      Json{{"kind", "image"}, {"mimeType", "image/png"}, {"name", "photo.png"}, {"size", photo.size()}},
      Json{{"kind", "document"},
           {"mimeType", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
           {"name", "报告.docx"},
           {"size", docx.size()}},
  };
  // Ids are random, so each record is compared with its id removed. Records must come back in the
  // dialog's order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Json record = records[i];
    ASSERT_TRUE(record.contains("id")) << record;
    record.erase("id");
    EXPECT_EQ(record, expected[i]);
  }
  // Stored as chosen, the 4000 x 3000 picture unscaled.
  EXPECT_TRUE(test::read_file(files() / records[1]["id"].get<std::string>() / "original") == photo);
  // The BOM is still there: the stored bytes are the chosen file's bytes, not decoded text.
  EXPECT_EQ(test::read_file(files() / records[0]["id"].get<std::string>() / "original"), "\xEF\xBB\xBF" "第一行");
  EXPECT_EQ(attachments(), 3u);
}

TEST_F(AttachmentCommandsHost, SevenFilesAreRefusedBeforeAnyIsRead) {
  Json chosen = Json::array();
  // The chosen list is five good files, then an empty one, then a path that does not exist: seven
  // entries in all.
  for (int i = 0; i < 5; ++i) chosen.push_back(user_file("f" + std::to_string(i) + ".txt", "x"));
  chosen.push_back(user_file("empty.txt", ""));  // would fail its own check
  chosen.push_back((user_ / "missing.txt").string());
  // With seven entries the count error wins over both bad files, so the count is checked before
  // any file is read.
  EXPECT_EQ(pick(chosen).value("err", Json()), texts::kTooManyPickedFiles);
  // Dropping the missing path leaves six. Six passes the count, and the empty file then fails its
  // own check.
  chosen.erase(chosen.size() - 1);
  EXPECT_EQ(pick(chosen).value("err", Json()), texts::kPickedFileEmpty) << "six are read and checked";
  EXPECT_EQ(attachments(), 0u);
}

TEST_F(AttachmentCommandsHost, OneFileThatFailsItsCheckImportsNone) {
  // "%PDF" alone fails the PDF header check. The valid file before it is not imported either, and
  // the one after it is never reached as an import.
  const Json chosen = {user_file("good.md", "# 好"), user_file("bad.pdf", "%PDF"), user_file("later.txt", "x")};
  EXPECT_EQ(pick(chosen).value("err", Json()), texts::kPickedPdfHeaderMissing);
  EXPECT_EQ(pick(Json{"sftp://host/file.txt"}).value("err", Json()), texts::kPickedLocationInvalid);
  EXPECT_EQ(attachments(), 0u);
  EXPECT_EQ(test::names_in(files()), std::set<std::string>{}) << "no staging folder left either";
}

TEST_F(AttachmentCommandsHost, SigningOutWhileTheOpenDialogIsShowingImportsNothing) {
  // hold=true keeps the dialog showing until it is released. A file was chosen, yet the pick fails
  // with the gate error, so sign-in is checked again after the dialog closes.
  answer_dialog("open_files", Json{user_file("late.txt", "x")}, /*hold=*/true);
  EXPECT_EQ(sign_out_during_dialog("local_agent_pick_files", args()).value("err", Json()), kSignInRequired);
  EXPECT_EQ(attachments(), 0u);
}

TEST_F(AttachmentCommandsHost, TwoPicksRacingForTheLastTwoPlacesImportOneOfThem) {
  // Sixty-two planted attachments leave two of the 64 places free.
  plant(std::vector<NewAttachment>(62, NewAttachment{"a.txt", "x", "document", "text/plain"}));
  // Each held dialog answers two files. Either pick would fit on its own, but both together would
  // make 66.
  answer_dialog("open_files", Json{user_file("one.txt", "1"), user_file("two.txt", "2")}, /*hold=*/true);
  answer_dialog("open_files", Json{user_file("three.txt", "3"), user_file("four.txt", "4")}, /*hold=*/true);
  // call returns a handle without waiting, so both commands are in flight at the same time.
  const int first = host_->call("local_agent_pick_files", args());
  const int second = host_->call("local_agent_pick_files", args());
  // Both dialogs open at once, so both picks are past their checks when they meet at the import.
  ASSERT_TRUE(test::eventually([&] { return dialogs().size() == 2; }));
  // One release frees both held dialogs at once, so the two imports meet.
  ASSERT_TRUE(host_->answer(host_->host("release_dialogs")));
  const auto one = host_->answer(first);
  const auto other = host_->answer(second);
  ASSERT_TRUE(one && other);
  // Which pick wins is not fixed, so the winner is found by which answer holds "ok".
  const Json& imported = one->contains("ok") ? *one : *other;
  const Json& refused = one->contains("ok") ? *other : *one;
  ASSERT_TRUE(imported.contains("ok")) << *one << " " << *other;
  EXPECT_EQ(imported["ok"].size(), 2u);
  EXPECT_EQ(refused.value("err", Json()), texts::kChatAttachmentsFull);
  // 62 planted plus 2 imported makes exactly 64.
  EXPECT_EQ(attachments(), 64u);
}

TEST_F(AttachmentCommandsHost, ExportsSaveACopyWhereTheUserChose) {
  const Json records = plant({NewAttachment{"讲义.pdf", "%PDF-1.7 content", "document", "application/pdf"},
                              NewAttachment{"笔记.md", "# 初稿", "markdown", "text/markdown"}});
  const std::string pdf = records[0]["id"];
  const std::string note = records[1]["id"];

  // A cancelled save answers ok=false rather than an error.
  EXPECT_EQ(export_to(pdf, nullptr).value("ok", Json()), false);
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  // The save dialog proposes the attachment's recorded name and has no filters.
  EXPECT_EQ(shown[0], (Json{{"kind", "save_file"}, {"title", ""}, {"proposedName", "讲义.pdf"}, {"filters", Json::array()}}));

  EXPECT_EQ(export_to(pdf, (user_ / "copy.pdf").string()).value("ok", Json()), true);
  EXPECT_EQ(test::read_file(user_ / "copy.pdf"), "%PDF-1.7 content");
  // Over an existing file, chosen as an address this time.
  test::write_file(user_ / "old.md", "an older file that was longer");
  EXPECT_EQ(export_to(note, "file://" + (user_ / "old.md").string()).value("ok", Json()), true);
  // A note is saved as it is now.
  test::write_file(files() / note / "note.md", "# 改过的稿");
  EXPECT_EQ(export_to(note, (user_ / "now.md").string()).value("ok", Json()), true);
  EXPECT_EQ(test::read_file(user_ / "now.md"), "# 改过的稿");
  // The listing is exact, so no temporary or partial file is left beside the saved targets.
  EXPECT_EQ(test::names_in(user_), (std::set<std::string>{"copy.pdf", "now.md", "old.md"}));
  EXPECT_EQ(test::read_file(user_ / "old.md"), "# 初稿");
}

TEST_F(AttachmentCommandsHost, AnExportThatCannotBeSavedLeavesNothing) {
  const std::string id = plant({NewAttachment{"a.txt", "x", "document", "text/plain"}})[0]["id"];
  // A plain file named "file" makes the chosen path below it impossible to create.
  test::write_file(user_ / "file", "a file, not a folder");
  EXPECT_EQ(export_to(id, (user_ / "file" / "a.txt").string()).value("err", Json()), texts::kExportCreateFailed);
  // An https address cannot be turned into a local save location.
  EXPECT_EQ(export_to(id, "https://example.com/a.txt").value("err", Json()), texts::kSaveLocationUnreadable);
  EXPECT_EQ(test::names_in(user_), std::set<std::string>{"file"});

  // A missing or malformed id is refused before any dialog.
  EXPECT_EQ(err("local_agent_export_file", args(Json{{"fileId", new_uuid_text()}})), texts::kAttachmentNotInChat);
  EXPECT_EQ(err("local_agent_export_file", args(Json{{"fileId", "../a"}})), texts::kFileIdInvalid);
  // Only the two export_to calls showed a dialog. The two refused ids stopped before any dialog
  // was shown.
  EXPECT_EQ(dialogs().size(), 2u);
}

TEST_F(AttachmentCommandsHost, SigningOutWhileTheSaveDialogIsShowingSavesNothing) {
  const std::string id = plant({NewAttachment{"a.txt", "x", "document", "text/plain"}})[0]["id"];
  // The save dialog is held with a target chosen. After sign-out no file is created there.
  answer_dialog("save_file", (user_ / "late.txt").string(), /*hold=*/true);
  EXPECT_EQ(sign_out_during_dialog("local_agent_export_file", args(Json{{"fileId", id}})).value("err", Json()),
            kSignInRequired);
  EXPECT_EQ(test::names_in(user_), std::set<std::string>{});
}

TEST_F(AttachmentCommandsHost, BothCommandsPassTheGateAndNeedTheChatBeforeAnyDialog) {
  const std::string id = plant({NewAttachment{"a.txt", "x", "document", "text/plain"}})[0]["id"];
  for (const char* command : {"local_agent_pick_files", "local_agent_export_file"}) {
    SCOPED_TRACE(command);
    // Pick receives a fileId it does not need, so both commands are called with the same
    // arguments.
    Json stranger = args(Json{{"fileId", id}});
    // This is set after args(), because args() always overwrites accessId.
    stranger["accessId"] = "someone-else";
    EXPECT_EQ(err(command, stranger), kSignInRequired);
    // A session id that names no chat is refused with the chat-missing text.
    EXPECT_EQ(err(command, args(Json{{"fileId", id}, {"sessionId", new_uuid_text()}})), kChatMissing);
    // The chat is "sessionId" here: "chatId" alone is a missing argument.
    Json with_chat_id = args(Json{{"fileId", id}});
    with_chat_id.erase("sessionId");
    with_chat_id["chatId"] = chat_;
    EXPECT_TRUE(run(command, with_chat_id).contains("err"));
  }
  // None of the six refused calls showed a dialog.
  EXPECT_EQ(dialogs().size(), 0u);
}

}  // namespace
}  // namespace quarvel
