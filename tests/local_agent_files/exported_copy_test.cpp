// A copy saved where the user chose, on real folders: new and replaced files, their mode,
// places where no file can be made, and each step failing part-way.
#include "local_agent_files/exported_copy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "local_agent_files/file_texts.hpp"
#include "local_agent_folder/folder_fixture.hpp"
#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;
using test::error_of;

// The real calls, with the chosen one failing; the temporary file's name is recorded.
class FailingOps : public FileOps {
 public:
  // Selects which one of the three calls fails; none passes every call through, which still lets a
  // test read the temporary file's path.
  enum class Step { none, write, sync, rename };
  explicit FailingOps(Step step) : step_(step) {}

  Result<std::size_t> write_some(int fd, std::string_view bytes, const std::string& path) override {
    // Records the path before any failure, so every row, even one failing at write, can check that
    // a temporary file was started and then removed.
    temp = path;
    if (step_ == Step::write) return fail(std::string("injected write failure"));
    return FileOps::write_some(fd, bytes, path);
  }
  Status sync(int fd, const std::string& path) override {
    if (step_ == Step::sync) return fail(std::string("injected fsync failure"));
    return FileOps::sync(fd, path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (step_ == Step::rename) return fail(std::string("injected rename failure"));
    return FileOps::rename(from, to);
  }

  std::string temp;

 private:
  Step step_;
};

class ExportedCopyTest : public ::testing::Test {
 protected:
  const fs::path folder_ = test::make_temp_dir("export");
};

TEST_F(ExportedCopyTest, ANewCopyGetsTheModeOfAnyNewFileOfTheUser) {
  // Under umask 027 the copy must come out 0640, the mode 0666 gives once masked; the old mask
  // comes back before any assertion, so a failed check cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(027);
  const Status saved = write_exported_copy(folder_ / "讲义.pdf", "%PDF-1.7");
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(test::read_file(folder_ / "讲义.pdf"), "%PDF-1.7");
  EXPECT_EQ(test::mode_of(folder_ / "讲义.pdf"), 0640u);
  // Only the target remains in the folder, so the temporary file was renamed into place and not
  // left beside it.
  EXPECT_EQ(test::names_in(folder_), std::set<std::string>{"讲义.pdf"});

  // The temporary file is ".tmp" and six letters or digits beside the target.
  FailingOps ops(FailingOps::Step::none);
  ASSERT_TRUE(write_exported_copy(folder_ / "b.txt", "b", ops).has_value());
  const std::string temp = fs::path(ops.temp).filename().string();
  EXPECT_EQ(fs::path(ops.temp).parent_path(), folder_);
  // ".tmp" (4 characters) plus six letters or digits checked below makes 10.
  ASSERT_EQ(temp.size(), 10u) << temp;
  EXPECT_TRUE(temp.starts_with(".tmp")) << temp;
  EXPECT_EQ(temp.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
            std::string::npos)
      << temp;
}

TEST_F(ExportedCopyTest, AnExistingFileOrLinkIsReplacedNotFollowed) {
  test::write_file(folder_ / "a.txt", "old content, longer than the new");
  // The old content is longer than the new, so any leftover tail would show; the read-only mode
  // shows the old file's own permissions do not stop its replacement.
  fs::permissions(folder_ / "a.txt", fs::perms::owner_read);
  ASSERT_TRUE(write_exported_copy(folder_ / "a.txt", "new").has_value());
  EXPECT_EQ(test::read_file(folder_ / "a.txt"), "new");

  const fs::path elsewhere = test::make_temp_dir("elsewhere") / "kept.txt";
  test::write_file(elsewhere, "kept");
  fs::create_symlink(elsewhere, folder_ / "link.txt");
  // The link itself is replaced by a regular file, and the file it pointed to keeps "kept".
  ASSERT_TRUE(write_exported_copy(folder_ / "link.txt", "copy").has_value());
  EXPECT_FALSE(fs::is_symlink(folder_ / "link.txt"));
  EXPECT_EQ(test::read_file(folder_ / "link.txt"), "copy");
  EXPECT_EQ(test::read_file(elsewhere), "kept");
  EXPECT_EQ(test::names_in(folder_), (std::set<std::string>{"a.txt", "link.txt"}));
}

TEST_F(ExportedCopyTest, WhereNoFileCanBeMadeNothingIsLeft) {
  test::write_file(folder_ / "file", "a file, not a folder");
  struct Row {
    fs::path target;
    std::string_view error;
  };
  // Rows are split by cause: a folder that cannot hold a new file fails at creation, a target with
  // no usable file name is refused as a location before anything is made.
  const std::vector<Row> table = {
      // A parent that is a file: no file can be created below it, not even by root.
      {folder_ / "file" / "x.txt", texts::kExportCreateFailed},
      {folder_ / "missing" / "x.txt", texts::kExportCreateFailed},
      {"/", texts::kExportLocationInvalid},
      {folder_ / "x" / "..", texts::kExportLocationInvalid},
      {folder_ / "", texts::kExportLocationInvalid},
      {"x.txt", texts::kExportLocationInvalid},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.target.string());
    EXPECT_EQ(error_of(write_exported_copy(row.target, "x")), row.error);
  }
  // Neither kind of failure leaves a file behind, and the plain file used as a parent keeps its
  // content.
  EXPECT_EQ(test::names_in(folder_), std::set<std::string>{"file"});
  EXPECT_EQ(test::read_file(folder_ / "file"), "a file, not a folder");
}

TEST_F(ExportedCopyTest, AFailedStepKeepsTheOldFileAndLeavesNoTemporaryFile) {
  struct Row {
    FailingOps::Step step;
    std::string_view error;
  };
  for (const Row& row : {Row{FailingOps::Step::write, texts::kExportWriteFailed},
                         Row{FailingOps::Step::sync, texts::kExportWriteFailed},
                         Row{FailingOps::Step::rename, texts::kExportReplaceFailed}}) {
    SCOPED_TRACE(static_cast<int>(row.step));
    // The old file is rewritten in each round so every row starts from the same "old" content.
    test::write_file(folder_ / "a.txt", "old");
    FailingOps ops(row.step);
    EXPECT_EQ(error_of(write_exported_copy(folder_ / "a.txt", "new", ops)), row.error);
    // A non-empty path shows write_some ran, so the empty folder checked below means the temporary
    // file was removed, not never made.
    EXPECT_FALSE(ops.temp.empty());
    EXPECT_EQ(test::read_file(folder_ / "a.txt"), "old");
    EXPECT_EQ(test::names_in(folder_), std::set<std::string>{"a.txt"});
  }
  // A rename the system refuses: a folder that holds something stands at the chosen name.
  fs::create_directories(folder_ / "taken" / "inside");
  // Renaming a file over a folder that holds something fails in the system itself and reaches the
  // same text as the injected rename failure; the folder and its content survive.
  EXPECT_EQ(error_of(write_exported_copy(folder_ / "taken", "new")), texts::kExportReplaceFailed);
  EXPECT_TRUE(fs::is_directory(folder_ / "taken" / "inside"));
  EXPECT_EQ(test::names_in(folder_), (std::set<std::string>{"a.txt", "taken"}));
}

}  // namespace
}  // namespace quarvel
