// File references: the page's names for a chat's files, the produced file found again from
// its turn's stored tool event, and the checked save of edited text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/hashes.hpp"
#include "common/owned_fd.hpp"
#include "local_agent_files/artifacts/artifact_texts.hpp"
#include "local_agent_files/artifacts/checked_text_save.hpp"
#include "local_agent_files/artifacts/file_refs.hpp"
#include "local_agent_files/artifacts/produced_files_fixture.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::must;

// Output references carry no fileId. They name the file only by its turn and operation.
FileRef output_ref(const std::string& turn, const std::string& operation) {
  return FileRef{FileRef::Source::output, "", turn, operation};
}

class FileRefs : public test::ProducedFilesTest {
 protected:
  // A finished turn of the chat holding these tool events; returns the turn id.
  std::string turn_with(const std::string& chat, const std::vector<Json>& events) {
    // Events go in the order given, and then the turn is finished as completed. A test can
    // therefore store both the started and the completed event of one operation.
    const std::string turn = begin(chat);
    for (const Json& event : events) {
      must(insert_tool_event(*connection_, kWorkspace, chat, turn, write_json(event)));
    }
    must(finish_turn(*connection_, clock_, kWorkspace, chat, turn, "completed", std::nullopt));
    return turn;
  }
  // "result" is left out entirely when null, as in events that carry no result.
  static Json event(const std::string& name, const std::string& operation, const std::string& status,
                    Json result = nullptr) {
    Json value{{"at", 1}, {"contentOffset", 0}, {"name", name}, {"operationId", operation}, {"status", status}};
    if (!result.is_null()) value["result"] = std::move(result);
    return value;
  }
  Result<OutputFile> resolve(const FileRef& ref, const std::string& chat = {}) {
    // The chat defaults to the fixture's chat_. Passing another chat tests that the lookup is
    // limited to one chat.
    return resolve_output_file(*store_, kWorkspace, chat.empty() ? chat_ : chat, ref);
  }
};

TEST_F(FileRefs, ThePageNamesAFileByItsSource) {
  // Extra keys such as "extra" are ignored.
  auto attachment = parse_file_ref(Json{{"source", "attachment"}, {"fileId", "f"}, {"extra", 1}});
  ASSERT_TRUE(attachment.has_value()) << attachment.error();
  EXPECT_EQ(attachment->source, FileRef::Source::attachment);
  EXPECT_EQ(attachment->file_id, "f");
  auto output = parse_file_ref(Json{{"source", "output"}, {"turnId", "t"}, {"operationId", "o"}});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->source, FileRef::Source::output);
  EXPECT_EQ(output->turn_id, "t");
  EXPECT_EQ(output->operation_id, "o");

  // Refused in turn: a non-object, a missing source, a source in the wrong case, a missing fileId,
  // a fileId that is not text, an output reference without operationId, and a source that is not
  // text.
  for (const Json& refused : {Json::array(), Json{{"fileId", "f"}}, Json{{"source", "Attachment"}, {"fileId", "f"}},
                              Json{{"source", "attachment"}}, Json{{"source", "attachment"}, {"fileId", 1}},
                              Json{{"source", "output"}, {"turnId", "t"}}, Json{{"source", 1}}}) {
    EXPECT_FALSE(parse_file_ref(refused).has_value()) << refused.dump();
  }
}

TEST_F(FileRefs, AProducedFileIsFoundFromItsCompletedEvent) {
  const std::string chat = add_project_chat();
  write_file(project_folder_ / "notes" / "plan.md", "plan");
  write_file(outputs() / "a.png", "png");
  const std::string written = new_uuid_text(), presented = new_uuid_text(), drawn = new_uuid_text();
  const std::string turn = turn_with(chat, {
      event("write", written, "started"),
      event("write", written, "completed", {{"path", "notes/plan.md"}, {"project", "work"}, {"projectId", project_id_}}),
      event("present_file", presented, "completed",
            {{"bytes", 4}, {"location", "project"}, {"path", "notes/plan.md"}, {"projectId", project_id_}}),
  });
  // The write operation has both a started and a completed event. It resolves from the completed
  // one, to the project folder named by projectId.
  auto by_write = resolve(output_ref(turn, written), chat);
  ASSERT_TRUE(by_write.has_value()) << by_write.error();
  EXPECT_EQ(by_write->path, "notes/plan.md");
  EXPECT_EQ(by_write->root.id, project_id_);
  // The root path is the folder as inspect_folder recorded it, which the fixture stored in
  // project_folder_.
  EXPECT_EQ(by_write->root.path, project_folder_.string());
  EXPECT_EQ(must(resolve(output_ref(turn, presented), chat)).path, "notes/plan.md");

  // A picture drawn into this chat's outputs folder.
  const std::string own = turn_with(chat_, {event("generate_image", drawn, "completed",
                                                  {{"bytes", 3}, {"location", "output"}, {"path", "a.png"},
                                                   {"projectId", nullptr}, {"size", "1024x1024"}})});
  auto picture = resolve(output_ref(own, drawn));
  ASSERT_TRUE(picture.has_value()) << picture.error();
  // A file drawn with location "output" and a null projectId resolves to the chat's outputs
  // folder. Its root has no id.
  EXPECT_EQ(picture->root.path, outputs().string());
  EXPECT_FALSE(picture->root.id.has_value());
  EXPECT_EQ(picture->path, "a.png");
}

TEST_F(FileRefs, OnlyACompletedFileEventOfThatTurnAndChatCounts) {
  const std::string started = new_uuid_text(), read = new_uuid_text(), failed = new_uuid_text(),
                    unnamed = new_uuid_text(), drawn = new_uuid_text();
  const Json result{{"location", "output"}, {"path", "a.png"}};
  const std::string turn = turn_with(chat_, {
      event("generate_image", started, "started", {{"size", "1024x1024"}}),
      event("read", read, "completed", result),
      event("generate_image", failed, "failed", {{"error", "x"}}),
      event("present_file", unnamed, "completed", {{"location", "output"}}),
      event("generate_image", drawn, "completed", result),
  });
  const std::string other_chat = create_id();
  struct Case {
    const char* name;
    FileRef ref;
    std::string chat;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"still started", output_ref(turn, started), chat_, test::texts::kProducedFileNotFound},
      {"a read", output_ref(turn, read), chat_, test::texts::kProducedFileNotFound},
      {"failed", output_ref(turn, failed), chat_, test::texts::kProducedFileNotFound},
      {"another turn", output_ref(new_uuid_text(), drawn), chat_, test::texts::kProducedFileNotFound},
      {"another chat", output_ref(turn, drawn), other_chat, test::texts::kProducedFileNotFound},
      {"no path", output_ref(turn, unnamed), chat_, test::texts::kProducedFileUnnamed},
      {"an attachment", FileRef{FileRef::Source::attachment, new_uuid_text(), "", ""}, chat_,
       test::texts::kOnlyProducedFiles},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(resolve(c.ref, c.chat)), c.error) << c.name;
  EXPECT_TRUE(resolve(output_ref(turn, drawn)).has_value());
}

TEST_F(FileRefs, AWriteInAProjectTheChatNoLongerHasIsRefused) {
  const std::string written = new_uuid_text();
  // The chat has no project: the write's work folder is gone from it.
  const std::string turn = turn_with(chat_, {event("write", written, "completed", {{"path", "x.md"}})});
  // The chat has no bound project and the write names none, so its folder counts as removed from
  // the chat.
  EXPECT_EQ(error_of(resolve(output_ref(turn, written))), test::texts::kChatFolderRemoved);
}

class CheckedSave : public test::ProducedFilesTest {
 protected:
  CheckedSave() {
    write_file(outputs() / "notes" / "plan.md", "旧内容");
    // Saves work relative to this directory descriptor. Paths that leave it, such as "../plan.md",
    // are refused.
    folder_.reset(::open(outputs().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  Status save(std::string_view expected, std::string_view text, std::string_view path = "notes/plan.md") {
    return save_text_checked(folder_.get(), path, expected, text);
  }
  std::string current() { return read_file(outputs() / "notes" / "plan.md"); }

  // This is the lower-case hex hash of the file as written in the constructor, the text the user
  // was "shown".
  const std::string shown_ = sha256_hex("旧内容");
  OwnedFd folder_;
};

TEST_F(CheckedSave, TheTextReplacesTheContentTheUserWasShown) {
  ASSERT_TRUE(save(shown_, "新内容").has_value());
  EXPECT_EQ(current(), "新内容");
  // The expected hash is now stale.
  EXPECT_EQ(error_of(save(shown_, "再改")), test::texts::kSavedTextChanged);
  EXPECT_EQ(current(), "新内容");
}

TEST_F(CheckedSave, RefusalsLeaveTheFileAsItWas) {
  std::string upper = shown_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directory(outputs() / "notes" / "folder");
  struct Case {
    const char* name;
    std::string expected;
    std::string text;
    std::string path;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"upper-case hash", upper, "新", "notes/plan.md", test::texts::kSavedTextChanged},
      {"zero byte", shown_, std::string("a\0b", 3), "notes/plan.md", test::texts::kSavedTextRule},
      {"over 2 MiB", shown_, std::string(2'097'153, 'a'), "notes/plan.md", test::texts::kSavedTextRule},
      {"missing file", shown_, "新", "notes/gone.md", test::texts::kFsNotFound},
      {"missing folder", shown_, "新", "gone/plan.md", test::texts::kFsNotFound},
      {"a folder", shown_, "新", "notes/folder", test::texts::kNotPlainFile},
      {"out of the folder", shown_, "新", "../plan.md", test::texts::kRelativePathInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(save(c.expected, c.text, c.path)), c.error) << c.name;
  EXPECT_EQ(current(), "旧内容");
  // A path through a missing folder fails without the folder being made.
  EXPECT_FALSE(fs::exists(outputs() / "gone"));

  ::chmod((outputs() / "notes" / "plan.md").c_str(), 0444);
  EXPECT_EQ(error_of(save(shown_, "新")), test::texts::kSavedTextReadOnly);
  EXPECT_EQ(current(), "旧内容");
}

TEST_F(CheckedSave, TwoMebibytesAreSaved) {
  // Exactly 2 MiB, 2,097,152 bytes, is accepted.
  const std::string text(2'097'152, 'a');
  ASSERT_TRUE(save(shown_, text).has_value());
  EXPECT_EQ(current(), text);
  // The hash of what was just saved becomes the valid "expected" for the next save.
  EXPECT_TRUE(save(sha256_hex(text), "短").has_value());
}

}  // namespace
}  // namespace quarvel
