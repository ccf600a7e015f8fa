// A pick or export whose job is lost (here: its dialog throws) answers with the command's own
// text, never hangs and never lets the failure out of the command.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "auth/require_session.hpp"
#include "command/command_call.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/commands.hpp"
#include "local_agent_files/file_texts.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/account_service_fixture.hpp"
#include "support/call_harness.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Each dialog method throws instead of returning an error Result. A command that opens any dialog
// therefore loses its job to an exception, not to a reported error value.
class ThrowingDialogs : public Dialogs {
 public:
  Result<std::optional<std::filesystem::path>> open_file(const FileDialogOptions&) override { throw broken(); }
  Result<std::optional<std::vector<std::filesystem::path>>> open_files(const FileDialogOptions&) override {
    throw broken();
  }
  Result<std::optional<std::filesystem::path>> pick_folder(const FileDialogOptions&) override { throw broken(); }
  Result<std::optional<std::filesystem::path>> save_file(const FileDialogOptions&) override { throw broken(); }
  Status message(const MessageBoxOptions&) override { throw broken(); }
  Result<bool> confirm(const MessageBoxOptions&) override { throw broken(); }

 private:
  static std::runtime_error broken() { return std::runtime_error("the dialog broke"); }
};

// A headless app like any other, except that dialogs() hands out the throwing set.
class AppWithBrokenDialogs : public HeadlessApp {
 public:
  AppWithBrokenDialogs() : HeadlessApp(Options{}) {}
  Dialogs& dialogs() override { return broken_; }

 private:
  ThrowingDialogs broken_;
};

class LostFileJobs : public test::AccountServiceTest {
 protected:
  // Each failed step throws, so a fixture that cannot sign in or create its chat fails the test
  // instead of running it against half-built state. The access id from sign_in is what
  // require_session needs to open the account store the tests inspect.
  LostFileJobs() {
    service_.add_session("test-session", "u1");
    access_id_ = test::sign_in(auth(), "u1");
    app_->manage(account_->auth);
    auto store = require_session(auth(), access_id_);
    if (!store) throw std::runtime_error(store.error());
    store_ = *store;
    auto chat = create_chat(*store_->connection, clock_, "w1", NewChat{});
    if (!chat) throw std::runtime_error(chat.error());
    // The chat's id, which call sends as sessionId.
    chat_ = (*chat)["id"];
  }

  // Writes the access id, workspace "w1" and the chat as sessionId over any same-named keys in
  // `more`. It then runs the handler directly on an invocation bound to the broken-dialog app,
  // with no command dispatch in between.
  Result<Answer> call(Result<Answer> (*handler)(const CommandCall&), Json more = Json::object()) {
    more["accessId"] = access_id_;
    more["workspaceId"] = "w1";
    more["sessionId"] = chat_;
    const test::CallCapture capture;
    const Invocation invocation = capture.invocation(app_, "file command", std::move(more));
    return handler(CommandCall(invocation));
  }

  std::shared_ptr<AppWithBrokenDialogs> app_ = std::make_shared<AppWithBrokenDialogs>();
  std::string access_id_;
  std::shared_ptr<AccountStore> store_;
  std::string chat_;
};

TEST_F(LostFileJobs, APickWhoseJobIsLostSaysTheImportWasInterrupted) {
  EXPECT_EQ(test::error_of(call(local_agent_pick_files)), texts::kPickInterrupted);
  // After the interrupted pick the chat still holds no attachments, so nothing is half imported.
  EXPECT_EQ(test::must(count_chat_attachments(test::must(chat_files_dir(*store_, "w1", chat_)))).count, 0u);
}

TEST_F(LostFileJobs, AnExportWhoseJobIsLostSaysTheExportWasInterrupted) {
  const auto files = test::must(chat_files_dir(*store_, "w1", chat_));
  const NewAttachment item{"a.txt", "x", "document", "text/plain"};
  // The attachment is imported straight into the chat's files directory without any dialog. The
  // export then has a real file id and can fail only at its save dialog.
  const std::string id = test::must(import_attachments(files, std::span(&item, 1)))[0]["id"];
  EXPECT_EQ(test::error_of(call(local_agent_export_file, Json{{"fileId", id}})), texts::kExportInterrupted);
}

}  // namespace
}  // namespace quarvel
