// The file commands as the page calls them: the headless command host with a signed-in
// session, the account service stand-in confirming workspace membership, scripted save
// dialogs, the recording opener, and the account's database file, where a second
// connection plays the agent that ran the turns which produced the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/account_key.hpp"
#include "common/clock.hpp"
#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "local_agent_files/artifacts/artifact_texts.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_store/turns.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "store/chat_folders.hpp"
#include "store/sqlite.hpp"
#include "support/command_host_client.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;

constexpr const char* kSignInRequired = "AUTH_REQUIRED: 请先登录Quarvel";
// 10,485,760 is 10 × 1024 × 1024. A produced file of exactly this size previews in full, and one
// byte more is refused outright rather than cut short.
constexpr std::size_t kProducedPreviewLimit = 10'485'760;

// Reads in binary and in full, so the bytes compare exactly. A file that cannot be opened reads as
// an empty string rather than throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Parent folders are made first, so nested paths such as charts/chart.png can be written directly.
// The temporary stream is flushed and closed at the end of the statement, before any command reads
// the file.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own loopback service host, a command host signed in as u1, and a new chat in
// workspace w1. Every command in the tests goes through that chat.
class ArtifactCommandsHost : public ::testing::Test {
 protected:
  ArtifactCommandsHost() {
    // The session must exist before the service host starts, because sign_in below presents
    // exactly this cookie.
    accounts_.add_session("host-session", "u1");
    accounts_.install(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    // base_url() only has a port once start() has succeeded, so the variable is set after it. The
    // host finds the services through this variable for the fixture's lifetime.
    base_env_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
    host_ = std::make_unique<test::CommandHostClient>();
    // The sign-in answer carries the accessId that every later command must present. Without it
    // the tests would see only the sign-in error.
    auto status = host_->answer(host_->host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
    if (!status || !status->contains("ok")) throw std::runtime_error("no session: " + status.value_or(Json()).dump());
    access_id_ = (*status)["ok"]["accessId"];
    // chat_ is still empty here, so args() adds no chatId to the create call. The new chat's id
    // then goes into every later call.
    chat_ = ok("local_agent_create_chat", args())["id"];
  }
  ~ArtifactCommandsHost() override {
    // Teardown runs in reverse of setup. The agent's database connection closes first, then the
    // host, and the service host stops last.
    agent_.reset();
    host_.reset();
    services_.stop();
  }

  // accessId is always overwritten with the signed-in one. A test that needs a wrong accessId must
  // therefore change it after calling args(). chatId is added only when the caller gave none and a
  // chat already exists.
  Json args(Json more = Json::object()) {
    more["accessId"] = access_id_;
    more["workspaceId"] = "w1";
    if (!more.contains("chatId") && !chat_.empty()) more["chatId"] = chat_;
    return more;
  }
  Json run(const std::string& command, const Json& arguments) {
    // A command that gets no answer in time becomes an object with neither "ok" nor "err". ok()
    // and err() then fail with a readable dump instead of dereferencing nothing.
    return host_->run(command, arguments).value_or(Json{{"missing", "no answer in time"}});
  }
  Json ok(const std::string& command, const Json& arguments) {
    const Json answer = run(command, arguments);
    // The dump is cut to 400 characters because answers can echo megabytes of text. On failure the
    // test goes on, and the return value is null.
    EXPECT_TRUE(answer.contains("ok")) << command << " -> " << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
  }
  std::string err(const std::string& command, const Json& arguments) {
    const Json answer = run(command, arguments);
    EXPECT_TRUE(answer.contains("err")) << command << " -> " << answer.dump().substr(0, 400);
    // When the command succeeded, "(succeeded)" is returned, so the caller's EXPECT_EQ fails and
    // shows that word.
    return answer.contains("err") ? answer["err"].get<std::string>() : "(succeeded)";
  }

  // The preview's bytes, or nothing (the test failed) when it was refused.
  std::optional<std::string> preview(const Json& file) {
    const Json answer = run("local_agent_preview_file", args({{"file", file}}));
    // The preview answers with base64 in "okBytes" rather than "ok". Any other answer, error or
    // not, counts as a refusal here.
    if (!answer.contains("okBytes")) {
      ADD_FAILURE() << "preview -> " << answer.dump().substr(0, 400);
      return std::nullopt;
    }
    // Decoding back to raw bytes lets binary content, zero bytes included, be compared exactly.
    return base64_decode(answer["okBytes"].get<std::string>());
  }
  std::string preview_error(const Json& file) { return err("local_agent_preview_file", args({{"file", file}})); }

  // This scripts the next save dialog. The answer is an absolute path, a relative string or null
  // for cancel. With hold set, the dialog stays open until "release_dialogs" is sent, which lets a
  // test act while an export waits.
  void answer_dialog(const Json& answer, bool hold = false) {
    ASSERT_TRUE(host_->answer(host_->host("dialog", Json{{"kind", "save_file"}, {"answer", answer}, {"hold", hold}})));
  }
  // This is every dialog the host has shown so far, in order. Tests read its size to tell whether
  // a refusal came before or after the dialog.
  Json dialogs() { return (*host_->answer(host_->host("dialogs")))["ok"]; }
  Json opened() { return (*host_->answer(host_->host("opened")))["ok"]; }

  fs::path account_dir() {
    auto profile = host_->answer(host_->host("profile"));
    if (!profile || !profile->contains("ok")) throw std::runtime_error("no profile folder");
    // The account folder name depends on both the service base URL and the user. The per-test port
    // therefore gives each test its own database file and chat folders.
    return fs::path((*profile)["ok"]["profileDir"]) / "accounts" / account_key(services_.base_url(), "u1");
  }
  fs::path chat_folder() {
    auto folder = chat_dir_path(account_dir(), "w1", chat_, /*create=*/true);
    if (!folder || !*folder) throw std::runtime_error("no chat folder");
    // canonical resolves any links in the profile path. The paths built here then match the ones
    // the host reports, as in the opened() comparison.
    return fs::canonical(**folder);
  }
  fs::path outputs() {
    // The folder is made on demand, so files and links can be placed in it before any turn
    // mentions them.
    fs::create_directories(chat_folder() / "outputs");
    return chat_folder() / "outputs";
  }
  fs::path files() {
    fs::create_directories(chat_folder() / "files");
    return chat_folder() / "files";
  }

  // A connection of its own to the account's database file, as the agent's run would use.
  AccountConnection& agent() {
    // The connection is opened lazily. Only tests that call produced() open this second connection
    // to the file the host also uses.
    if (!agent_) {
      const fs::path file = account_dir() / "workspace.sqlite";
      auto db = SqliteDb::open(file);
      // busy_timeout lets this connection wait up to 3000 ms for the host's locks instead of
      // failing at once. SQLite enables foreign keys per connection, so they are turned on here
      // too.
      if (!db || !db->exec("PRAGMA busy_timeout=3000; PRAGMA foreign_keys=ON;")) {
        throw std::runtime_error("cannot open " + file.string());
      }
      agent_ = std::make_unique<AccountConnection>(std::move(*db));
    }
    return *agent_;
  }
  // A finished turn whose tool event `name` produced `path` in the outputs folder (or, with
  // `status` "started", is still producing it); the file's FileRef.
  Json produced(const std::string& path, const std::string& name = "generate_image",
                const std::string& status = "completed") {
    // Fresh turn and operation ids on every call keep several produced files in one test from
    // colliding.
    const std::string turn = new_uuid_text();
    const std::string operation = new_uuid_text();
    const Clock& clock = system_clock_source();
    auto begun = begin_turn(agent(), clock, "w1", chat_, turn, "画一张图", Json::array());
    if (!begun || !*begun) throw std::runtime_error("no turn");
    // The tool name and status decide whether the host accepts the event as naming a file. Tests
    // pass "read" or "started" here to get the not-found refusal.
    Json event{{"at", 1}, {"contentOffset", 0}, {"name", name}, {"operationId", operation}, {"status", status}};
    // The path is relative to the chat's outputs folder. Nothing checks that the file exists, so a
    // test can record a name it never writes.
    event["result"] = Json{{"bytes", 1}, {"location", "output"}, {"path", path}, {"projectId", nullptr}};
    if (!insert_tool_event(agent(), "w1", chat_, turn, write_json(event))) throw std::runtime_error("no event");
    // The turn itself always ends as completed, even when its only event is still "started".
    if (!finish_turn(agent(), clock, "w1", chat_, turn, "completed", std::nullopt)) throw std::runtime_error("no end");
    // The reference names no path. The host must find the path again from the stored event, by
    // turn and operation.
    return Json{{"source", "output"}, {"turnId", turn}, {"operationId", operation}};
  }
  // Attachments added to the chat as a pick would; their FileRefs.
  std::vector<Json> attach(const std::vector<std::pair<std::string, std::string>>& named) {
    std::vector<NewAttachment> items;
    for (const auto& [name, content] : named) {
      // The attachment kind and MIME type come from the lower-cased extension. An extension with
      // no known kind throws before anything is imported.
      const std::string extension = file_extension_lower(name);
      auto kind = attachment_kind_for_extension(extension);
      if (!kind) throw std::runtime_error(kind.error());
      items.push_back({name, content, std::string(kind->kind), std::string(kind->mime_type)});
    }
    auto records = import_attachments(files(), items);
    if (!records) throw std::runtime_error(records.error());
    std::vector<Json> refs;
    // Each imported record's id becomes the fileId of an attachment reference, in the order the
    // names were given.
    for (const Json& record : *records) refs.push_back(Json{{"source", "attachment"}, {"fileId", record["id"]}});
    return refs;
  }
  Json note(const std::string& text) {
    // A note is a markdown attachment. Unlike an imported file, local_agent_save_text may rewrite
    // it, within the limits the tests below exercise.
    auto records = import_attachments(files(), std::vector<NewAttachment>{{"笔记.md", text, "markdown", "text/markdown"}});
    if (!records) throw std::runtime_error(records.error());
    return Json{{"source", "attachment"}, {"fileId", (*records)[0]["id"]}};
  }

  Json save_args(const Json& file, const std::string& shown, const std::string& text) {
    // "expected" is the lower-case hex SHA-256 of the text the user was shown. The host writes
    // only when the file still hashes to it.
    return args({{"file", file}, {"expected", sha256_hex(shown)}, {"text", text}});
  }

  fake::AccountService accounts_;
  fake::ServiceHost services_;
  std::unique_ptr<test::ScopedEnv> base_env_;
  std::unique_ptr<test::CommandHostClient> host_;
  std::unique_ptr<AccountConnection> agent_;
  std::string access_id_;
  std::string chat_;
  // Every scripted dialog answer points into this empty temporary folder. Several tests check that
  // it stays empty after a refusal.
  fs::path chosen_ = test::make_temp_dir("chosen");
};

TEST_F(ArtifactCommandsHost, PreviewsOfProducedFilesStopAtTenMebibytes) {
  // Both files are written before any turn names them. The one-byte difference is what decides
  // preview against refusal.
  const std::string full(kProducedPreviewLimit, 'x');
  write_file(outputs() / "full.bin", full);
  write_file(outputs() / "over.bin", full + "y");
  EXPECT_EQ(preview(produced("full.bin")), full);
  EXPECT_EQ(preview_error(produced("over.bin")), texts::kReadLimitExceeded);

  // Whatever the bytes hold: a picture comes back as it is.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  write_file(outputs() / "a.png", png);
  EXPECT_EQ(preview(produced("a.png")), png);
}

TEST_F(ArtifactCommandsHost, AnOutputSwappedForALinkIsRefused) {
  write_file(outputs() / "secret-elsewhere.md", "outside");
  const Json file = produced("plan.md");
  // The event was recorded for plan.md before the name existed. A link to a file in the same
  // folder is still refused, so the preview rejects links as such, not only ones that lead
  // elsewhere.
  fs::create_symlink(outputs() / "secret-elsewhere.md", outputs() / "plan.md");
  EXPECT_EQ(preview_error(file), texts::kNotPlainFile);
}

TEST_F(ArtifactCommandsHost, OnlyCompletedFileEventsNameFiles) {
  write_file(outputs() / "a.md", "a");
  EXPECT_EQ(preview_error(produced("a.md", "read")), texts::kProducedFileNotFound);
  EXPECT_EQ(preview_error(produced("a.md", "generate_image", "started")), texts::kProducedFileNotFound);
  Json unknown = produced("a.md");
  // The turn and the event are real; only the operation id is unknown. That alone is enough for
  // the not-found refusal.
  unknown["operationId"] = new_uuid_text();
  EXPECT_EQ(preview_error(unknown), texts::kProducedFileNotFound);
  // present_file counts as producing a file just as generate_image does.
  EXPECT_EQ(preview(produced("a.md", "present_file")), "a");
}

TEST_F(ArtifactCommandsHost, AttachmentsPreviewAsStored) {
  const auto refs = attach({{"scan.pdf", "%PDF-1.4 imported"}});
  EXPECT_EQ(preview(refs[0]), "%PDF-1.4 imported");
  // An unknown attachment gets its own not-found text, not the one for produced files.
  EXPECT_EQ(preview_error(Json{{"source", "attachment"}, {"fileId", new_uuid_text()}}), "此对话中找不到该文件");
}

TEST_F(ArtifactCommandsHost, BadReferencesAreArgumentErrorsAndGatesComeFirst) {
  for (const Json& file : {Json{{"source", "elsewhere"}}, Json{{"source", "output"}, {"turnId", "t"}}, Json("a.md")}) {
    const std::string text = preview_error(file);
    // A malformed reference is an argument error whose text names both the command and the "file"
    // argument.
    EXPECT_NE(text.find("local_agent_preview_file"), std::string::npos) << text;
    EXPECT_NE(text.find("file"), std::string::npos) << text;
  }
  Json refused = args({{"file", produced("a.md")}});
  // The accessId is replaced after args(), because args() would otherwise restore the valid one.
  refused["accessId"] = new_uuid_text();
  // a.md was never written, yet the answer is the sign-in error. The access check therefore runs
  // before the file is looked up.
  EXPECT_EQ(err("local_agent_preview_file", refused), kSignInRequired);
}

TEST_F(ArtifactCommandsHost, EditedTextIsSavedOnlyOverWhatWasShown) {
  write_file(outputs() / "plan.md", "旧计划");
  const Json file = produced("plan.md");
  std::string upper = sha256_hex("旧计划");
  // This is the right hash in upper case. The host compares the text case-sensitively against
  // lower-case hex, so this is refused and the file keeps its old text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(err("local_agent_save_text", args({{"file", file}, {"expected", upper}, {"text", "新计划"}})),
            texts::kSavedTextChanged);
  EXPECT_EQ(read_file(outputs() / "plan.md"), "旧计划");
  // A successful save answers with null.
  EXPECT_EQ(ok("local_agent_save_text", save_args(file, "旧计划", "新计划")), Json(nullptr));
  EXPECT_EQ(read_file(outputs() / "plan.md"), "新计划");
  EXPECT_EQ(preview(file), "新计划");
  // After the save, the hash of the old text is stale, so a second save built from it is refused.
  EXPECT_EQ(err("local_agent_save_text", save_args(file, "旧计划", "再改")), texts::kSavedTextChanged);
}

TEST_F(ArtifactCommandsHost, NotesKeepTheirLimits) {
  const Json file = note("旧");
  // 262,144 bytes (256 KiB) is accepted here, and one byte more is refused below.
  const std::string full(262'144, 'n');
  EXPECT_EQ(ok("local_agent_save_text", save_args(file, "旧", full)), Json(nullptr));
  EXPECT_EQ(preview(file), full);
  // "expected" is the hash of the note's current content, so this refusal comes from the size rule
  // and not from the hash.
  EXPECT_EQ(err("local_agent_save_text", save_args(file, full, full + "n")), texts::kNoteOverLimit);
  EXPECT_EQ(preview(file), full);

  // An imported file is a read-only copy: no save, and an export of it copies the bytes.
  const auto pdf = attach({{"scan.pdf", "%PDF-1.4 imported"}});
  EXPECT_EQ(err("local_agent_save_text", save_args(pdf[0], "%PDF-1.4 imported", "x")), texts::kImportedReadOnly);
  // The copy happens only once the dialog has answered with a path, so the answer is scripted
  // before the export.
  answer_dialog((chosen_ / "copy.pdf").string());
  EXPECT_EQ(ok("local_agent_export_artifact", args({{"file", pdf[0]}})), Json(true));
  EXPECT_EQ(read_file(chosen_ / "copy.pdf"), "%PDF-1.4 imported");
  // The proposed name in the dialog is the attachment's own file name.
  EXPECT_EQ(dialogs().back()["proposedName"], "scan.pdf");
}

TEST_F(ArtifactCommandsHost, ANoteMayNotTakeTheChatPastNinetySixMebibytes) {
  std::vector<std::pair<std::string, std::string>> documents;
  // Eleven files of 8 MiB plus one of 8 MiB less 200,003 bytes come to 100,463,293 bytes. That is
  // 96 MiB, 100,663,296 bytes, less 200,003.
  for (int n = 1; n <= 11; ++n) documents.emplace_back("doc" + std::to_string(n) + ".txt", std::string(8'388'608, 'd'));
  documents.emplace_back("last.txt", std::string(8'388'608 - 200'000 - 3, 'd'));
  attach(documents);
  // 3 bytes: the chat now holds 96 MiB less 200,000 bytes, so the note may grow to 200,003.
  const Json file = note("旧");
  const std::string room(200'003, 'n');
  // One byte past the room would take the chat to 96 MiB plus one byte.
  EXPECT_EQ(err("local_agent_save_text", save_args(file, "旧", room + "n")), texts::kNoteOverLimit);
  EXPECT_EQ(ok("local_agent_save_text", save_args(file, "旧", room)), Json(nullptr));
}

TEST_F(ArtifactCommandsHost, OnlyProducedOfficeFilesOpenInTheirEditor) {
  write_file(outputs() / "report.DOCX", "docx");
  write_file(outputs() / "report.pdf", "pdf");
  // The extension check ignores case, so ".DOCX" counts as an Office file. The opener receives the
  // file's full path in the outputs folder.
  EXPECT_EQ(ok("local_agent_edit_office", args({{"file", produced("report.DOCX", "present_file")}})), Json(nullptr));
  EXPECT_EQ(opened(), (Json::array({Json{{"kind", "path"}, {"target", (outputs() / "report.DOCX").string()}}})));

  EXPECT_EQ(err("local_agent_edit_office", args({{"file", produced("report.pdf", "present_file")}})),
            texts::kNotAnOfficeFile);
  // A note is refused as not produced before any extension check.
  EXPECT_EQ(err("local_agent_edit_office", args({{"file", note("笔记")}})), texts::kOnlyProducedFiles);
  // gone.xlsx is recorded in a turn but never written, so the file-system not-found text passes
  // through.
  EXPECT_EQ(err("local_agent_edit_office", args({{"file", produced("gone.xlsx")}})), texts::kFsNotFound);
  ASSERT_TRUE(host_->answer(host_->host("openerFails", Json{{"text", "no handler"}})));
  // The opener's own text, "no handler", does not reach the page. It is replaced by the text
  // asking the user to install an Office editor.
  EXPECT_EQ(err("local_agent_edit_office", args({{"file", produced("report.DOCX")}})), texts::kNoOfficeApplication);
  // The failed launch adds no entry, so the list still holds only the first open.
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(ArtifactCommandsHost, ExportsCopyWhatTheUserChose) {
  write_file(outputs() / "charts" / "chart.png", "png bytes");
  const Json file = produced("charts/chart.png");
  // Cancelled: nothing written.
  answer_dialog(nullptr);
  // A cancelled dialog is a success that answers false and writes nothing.
  EXPECT_EQ(ok("local_agent_export_artifact", args({{"file", file}})), Json(false));
  EXPECT_TRUE(fs::is_empty(chosen_));
  // The dialog has an empty title and no filters. It proposes only the last part of the produced
  // path, here "chart.png" from "charts/chart.png".
  EXPECT_EQ(dialogs().back(), (Json{{"kind", "save_file"}, {"title", ""}, {"filters", Json::array()},
                                    {"proposedName", "chart.png"}}));

  // A copy replaces what is there.
  write_file(chosen_ / "chart.png", "older");
  answer_dialog((chosen_ / "chart.png").string());
  EXPECT_EQ(ok("local_agent_export_artifact", args({{"file", file}})), Json(true));
  EXPECT_EQ(read_file(chosen_ / "chart.png"), "png bytes");

  // A draft in place of the file: up to 2 MiB and 3 bytes.
  const std::string draft(2'097'155, 'd');
  answer_dialog((chosen_ / "draft.md").string());
  EXPECT_EQ(ok("local_agent_export_artifact", args({{"file", file}, {"draftText", draft}})), Json(true));
  EXPECT_EQ(read_file(chosen_ / "draft.md"), draft);
  const auto shown = dialogs().size();
  EXPECT_EQ(err("local_agent_export_artifact", args({{"file", file}, {"draftText", draft + "d"}})), texts::kDraftRule);
  // An oversized draft is refused before any dialog is shown, so the count stays the same.
  EXPECT_EQ(dialogs().size(), shown) << "refused before the dialog";
  // Only chart.png and draft.md are there, so the refused export left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen_), fs::directory_iterator()), 2);
}

TEST_F(ArtifactCommandsHost, ADraftOfAnImportedFileIsRefusedAfterTheDialog) {
  const auto pdf = attach({{"scan.pdf", "%PDF-1.4 imported"}});
  answer_dialog((chosen_ / "scan.pdf").string());
  EXPECT_EQ(err("local_agent_export_artifact", args({{"file", pdf[0]}, {"draftText", "草稿"}})),
            texts::kImportedReadOnly);
  // The dialog was shown, and the refusal for an imported file's draft came only after it.
  EXPECT_EQ(dialogs().size(), 1u);
  EXPECT_TRUE(fs::is_empty(chosen_)) << "nothing written, no temporary file left";

  // A note's draft is its new text.
  const Json file = note("旧");
  answer_dialog((chosen_ / "笔记.md").string());
  EXPECT_EQ(ok("local_agent_export_artifact", args({{"file", file}, {"draftText", "草稿"}})), Json(true));
  EXPECT_EQ(read_file(chosen_ / "笔记.md"), "草稿");
}

// The chosen path is an existing folder, so replacing it fails. The error is the fixed prefix
// followed by the system's text, and the folder and its contents survive.
TEST_F(ArtifactCommandsHost, AFailedExportLeavesThePlaceAsItWas) {
  write_file(outputs() / "a.md", "a");
  const Json file = produced("a.md");
  write_file(chosen_ / "taken" / "inside.txt", "kept");
  answer_dialog((chosen_ / "taken").string());
  const std::string text = err("local_agent_export_artifact", args({{"file", file}}));
  EXPECT_TRUE(text.starts_with(texts::kPersistFailedPrefix)) << text;
  EXPECT_GT(text.size(), texts::kPersistFailedPrefix.size()) << "the system's own text follows";
  EXPECT_EQ(read_file(chosen_ / "taken" / "inside.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen_), fs::directory_iterator()), 1) << "no temporary file";

  answer_dialog("relative.md");
  // A save location that is not absolute is refused with its own text before any write.
  EXPECT_EQ(err("local_agent_export_artifact", args({{"file", file}})), texts::kSaveLocationInvalid);
  answer_dialog((chosen_ / "missing" / "a.md").string());
  // A missing parent folder is not created. The system's error text comes back as it is, with no
  // prefix.
  EXPECT_EQ(err("local_agent_export_artifact", args({{"file", file}})), "No such file or directory");
}

TEST_F(ArtifactCommandsHost, ASignOutWhileTheDialogIsOpenStopsTheExport) {
  write_file(outputs() / "a.md", "a");
  const Json file = produced("a.md");
  // The dialog answer is held, so the export stays blocked inside its dialog until release.
  answer_dialog((chosen_ / "a.md").string(), /*hold=*/true);
  // call() returns a request id without waiting, which leaves the host free to sign out while the
  // export waits.
  const int exporting = host_->call("local_agent_export_artifact", args({{"file", file}}));
  // The wait makes sure the dialog is really open before the sign-out, so the test covers the
  // check after the dialog.
  ASSERT_TRUE(test::eventually([&] { return dialogs().size() == 1; })) << "the dialog is open";
  EXPECT_TRUE(ok("auth_logout", Json::object()).is_null());
  ASSERT_TRUE(host_->answer(host_->host("release_dialogs")));
  auto answer = host_->answer(exporting);
  ASSERT_TRUE(answer.has_value());
  // The export checks the session again after the dialog. With the session gone, it writes nothing
  // even though the user chose a place.
  EXPECT_EQ(answer->value("err", Json()), kSignInRequired);
  EXPECT_TRUE(fs::is_empty(chosen_));
}

}  // namespace
}  // namespace quarvel
