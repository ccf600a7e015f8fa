/*
 * Checks the atomic writers: a write goes to a temporary file that is written, synced and closed,
 * then renamed over the target, after which the folder is synced unless the caller takes that
 * step. FaultyFileOps sits between the writer and the real FileOps calls. It records each step's
 * name and fails the one chosen Fault, so each test can compare the exact step order and then
 * inspect what the failure left on disk. Descriptor counts taken before and after the fault loops
 * show that no path leaves a descriptor open. Further tests cover the form that writes through a
 * held folder descriptor, rename_no_replace, and write_chosen_file, which keeps an existing file's
 * mode and writes through a link.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.hpp"
#include "common/owned_fd.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Writes setup content directly, so the starting state never depends on the code under test.
void write_plain(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Lists a folder's entry names; a leftover temporary file would show up as an extra name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Counts this process's open descriptors from /proc/self/fd; tests compare a count taken before
// their loop with one taken after it, so only the difference matters.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Names the FileOps step that FaultyFileOps fails; none lets every step run.
enum class Fault { none, create, write, sync_file, close_file, rename, open_folder, sync_folder };

// Does the real calls, records them, and fails the one chosen step (after doing it, for
// close, as Linux does). Writes at most `chunk` bytes per call, to exercise short writes.
class FaultyFileOps : public FileOps {
 public:
  // The default chunk of 1 << 20, which is 1048576 bytes, exceeds every payload here, so a write
  // then finishes in a single call.
  explicit FaultyFileOps(Fault fault, std::size_t chunk = 1 << 20) : fault_(fault), chunk_(chunk) {}

  std::vector<std::string> calls;

  Result<int> create_unique(std::string& path_template) override {
    calls.push_back("create");
    if (fault_ == Fault::create) return fail(std::string("injected create failure"));
    return FileOps::create_unique(path_template);
  }
  Result<std::size_t> write_some(int fd, std::string_view bytes, const std::string& path) override {
    // Consecutive write calls are recorded once, so the expected sequences do not depend on how
    // many chunks a payload takes; for example, "0123456789" with chunk 3 takes four calls but
    // leaves one "write".
    if (calls.empty() || calls.back() != "write") calls.push_back("write");
    // A write fault lets the first call succeed and fails the second, so a partly written
    // temporary file exists when the failure hits: with chunk 4 and a 30-byte payload, 4 bytes are
    // written first.
    if (fault_ == Fault::write && ++writes_ > 1) return fail(std::string("injected write failure"));
    return FileOps::write_some(fd, bytes.substr(0, chunk_), path);
  }
  Status sync(int fd, const std::string& path) override {
    // The first sync of an instance is recorded as the file's and any later one as the folder's,
    // which matches the writer's order of file sync before folder sync.
    const bool folder = ++syncs_ > 1;
    calls.push_back(folder ? "sync folder" : "sync file");
    if (fault_ == (folder ? Fault::sync_folder : Fault::sync_file)) return fail(std::string("injected fsync failure"));
    return FileOps::sync(fd, path);
  }
  Status close(int fd, const std::string& path) override {
    // Close is counted the same way; the real close runs before an injected file-close failure is
    // returned, so the descriptor still gets closed and the descriptor count balances.
    const bool folder = ++closes_ > 1;
    calls.push_back(folder ? "close folder" : "close file");
    Status closed = FileOps::close(fd, path);
    if (fault_ == Fault::close_file && !folder) return fail(std::string("injected close failure"));
    return closed;
  }
  Status rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename");
    if (fault_ == Fault::rename) return fail(std::string("injected rename failure"));
    return FileOps::rename(from, to);
  }
  Result<int> open_folder(const std::string& path) override {
    calls.push_back("open folder");
    if (fault_ == Fault::open_folder) return fail(std::string("injected open failure"));
    return FileOps::open_folder(path);
  }
  Status remove(const std::string& path) override {
    calls.push_back("remove");
    return FileOps::remove(path);
  }
  // The descriptor-relative variants record the same step names as the path forms, so one format
  // of expected sequence serves both writers.
  Result<int> create_unique_at(int dir, std::string& name_template, const std::string& folder) override {
    calls.push_back("create");
    if (fault_ == Fault::create) return fail(std::string("injected create failure"));
    return FileOps::create_unique_at(dir, name_template, folder);
  }
  Status rename_at(int dir, const std::string& from, const std::string& to, const std::string& folder) override {
    calls.push_back("rename");
    if (fault_ == Fault::rename) return fail(std::string("injected rename failure"));
    return FileOps::rename_at(dir, from, to, folder);
  }
  Status remove_at(int dir, const std::string& name, const std::string& folder) override {
    calls.push_back("remove");
    return FileOps::remove_at(dir, name, folder);
  }

 private:
  Fault fault_;
  std::size_t chunk_;
  // These counters live per instance, so each write run needs its own FaultyFileOps.
  int writes_ = 0, syncs_ = 0, closes_ = 0;
};

// Replaces the file three times, including bytes with an embedded NUL (the length-7 constructor
// keeps it) and empty content; after each one only the target remains.
TEST(WriteFileAtomically, CreatesAndReplacesWithMode0600) {
  const fs::path folder = test::make_temp_dir("atomic");
  const fs::path target = folder / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(test::read_file(target), "first");
  ASSERT_TRUE(write_file_atomically(target, std::string("se\0cond", 7)));
  EXPECT_EQ(test::read_file(target), std::string("se\0cond", 7));
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"state.json"});

  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Only the permission bits are compared, and they must be 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomically, SyncsTheFileBeforeTheRenameAndTheFolderAfter) {
  const fs::path target = test::make_temp_dir("atomic") / "a.txt";
  FaultyFileOps ops(Fault::none, /*chunk=*/3);  // short writes: "0123456789" takes four calls
  ASSERT_TRUE(write_file_atomically(target, "0123456789", ops));
  EXPECT_EQ(test::read_file(target), "0123456789");
  // The file is synced and closed before the rename, and the folder is opened, synced and closed
  // only after it.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"create", "write", "sync file", "close file", "rename", "open folder",
                                                 "sync folder", "close folder"}));

  FaultyFileOps deferred(Fault::none);
  // FolderSync::by_caller stops after the rename and leaves the folder steps out.
  ASSERT_TRUE(write_file_atomically(target, "second", deferred, FolderSync::by_caller));
  EXPECT_EQ(test::read_file(target), "second");
  EXPECT_EQ(deferred.calls, (std::vector<std::string>{"create", "write", "sync file", "close file", "rename"}))
      << "the caller syncs the folder";
}

TEST(WriteFileAtomically, AFailureBeforeTheRenameLeavesTheTargetAndNoTemporaryFile) {
  // These are the faults that can strike up to and including the rename; each one must leave the
  // old bytes, or no file at all, and no temporary file.
  const Fault faults[] = {Fault::create, Fault::write, Fault::sync_file, Fault::close_file, Fault::rename};
  const std::size_t descriptors_before = open_descriptors();
  // Runs both with an existing target and without one, since a failed first write must also leave
  // nothing behind.
  for (const bool existed : {true, false}) {
    for (const Fault fault : faults) {
      const fs::path folder = test::make_temp_dir("atomic");
      const fs::path target = folder / "settings.json";
      if (existed) write_plain(target, "old bytes");

      FaultyFileOps ops(fault, /*chunk=*/4);
      const Status status = write_file_atomically(target, "new bytes, longer than the old", ops);
      ASSERT_FALSE(status) << static_cast<int>(fault);
      EXPECT_NE(status.error().find("injected"), std::string::npos) << status.error();

      if (existed) {
        EXPECT_EQ(test::read_file(target), "old bytes") << static_cast<int>(fault);
        EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"}) << static_cast<int>(fault);
      } else {
        EXPECT_TRUE(names_in(folder).empty()) << static_cast<int>(fault);
      }
      // Only a create failure has no temporary file to remove; every other fault here ends with
      // remove as its last call.
      EXPECT_EQ(fault == Fault::create, ops.calls.back() != "remove") << static_cast<int>(fault);
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);  // every failure closed what it opened
}

TEST(WriteFileAtomically, AFolderSyncFailureIsReportedAfterTheReplacement) {
  // Both folder faults come after the rename: the call still reports failure, but the target
  // already holds the new bytes and no temporary file remains.
  for (const Fault fault : {Fault::open_folder, Fault::sync_folder}) {
    const fs::path folder = test::make_temp_dir("atomic");
    const fs::path target = folder / "x";
    write_plain(target, "old");
    FaultyFileOps ops(fault);
    EXPECT_FALSE(write_file_atomically(target, "new", ops));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(names_in(folder), std::set<std::string>{"x"});
    // A failed open leaves nothing to close, so it is the last step; after a failed folder sync
    // the folder is still closed.
    EXPECT_EQ(ops.calls.back(), fault == Fault::open_folder ? "open folder" : "close folder");
  }
}

// With the parent folder absent, the error carries the system's ENOENT text and the writer does
// not create the folder.
TEST(WriteFileAtomically, AMissingFolderFailsWithTheSystemText) {
  const fs::path target = test::make_temp_dir("atomic") / "absent" / "file";
  const Status status = write_file_atomically(target, "x");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("No such file or directory"), std::string::npos) << status.error();
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST(WriteFileAtomically, ReadersSeeOnlyWholeVersions) {
  const fs::path folder = test::make_temp_dir("atomic");
  const fs::path target = folder / "shared";
  std::vector<std::string> versions;
  // There are six versions of 64 KiB, each made of one repeated letter, so any mix of two versions
  // or any partial file matches none of them.
  for (char c = 'a'; c < 'a' + 6; ++c) versions.push_back(std::string(64 * 1024, c));
  ASSERT_TRUE(write_file_atomically(target, versions[0]));
  {
    std::vector<std::jthread> writers;
    // Six writers each replace the file 20 times while this thread reads 200 times; every read
    // must equal a whole version.
    for (const auto& version : versions)
      writers.emplace_back([&target, &version] {
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(write_file_atomically(target, version));
      });
    for (int i = 0; i < 200; ++i) {
      const std::string seen = test::read_file(target);
      EXPECT_NE(std::find(versions.begin(), versions.end(), seen), versions.end()) << seen.size();
    }
  }
  // The writers have joined when the block closed, and after all 120 writes no temporary file
  // remains.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"shared"});
}

// The held folder is renamed before each write: every step must go through its descriptor.
TEST(WriteFileAtomicallyAt, WritesThroughTheHeldFolderAndAFailedStepLeavesTheTargetAndNoTemporaryFile) {
  // Each case gives the fault, whether the target must end with the new bytes, and the exact
  // recorded steps.
  struct Case {
    Fault fault;
    bool replaced;
    std::vector<std::string> calls;
  };
  // This form never opens or closes the folder and syncs it through the held descriptor; a write
  // failure skips the file sync but still closes and removes the temporary file.
  const std::vector<Case> cases = {
      {Fault::none, true, {"create", "write", "sync file", "close file", "rename", "sync folder"}},
      {Fault::create, false, {"create"}},
      {Fault::write, false, {"create", "write", "close file", "remove"}},
      {Fault::sync_file, false, {"create", "write", "sync file", "close file", "remove"}},
      {Fault::close_file, false, {"create", "write", "sync file", "close file", "remove"}},
      {Fault::rename, false, {"create", "write", "sync file", "close file", "rename", "remove"}},
      {Fault::sync_folder, true, {"create", "write", "sync file", "close file", "rename", "sync folder"}},
  };
  const std::size_t descriptors_before = open_descriptors();
  for (const Case& c : cases) {
    const fs::path root = test::make_temp_dir("atomic-at");
    fs::create_directory(root / "folder");
    write_plain(root / "folder" / "notes.md", "old bytes");
    // Opens the folder, then moves it to moved and puts an empty folder at the old path; any step
    // that went by path would touch that new folder, which must stay empty.
    const OwnedFd dir(::open((root / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    fs::rename(root / "folder", root / "moved");
    fs::create_directory(root / "folder");  // a stranger at the old path

    FaultyFileOps ops(c.fault, /*chunk=*/4);
    const Status status = write_file_atomically_at(dir.get(), "notes.md", "new bytes, longer than the old", ops,
                                                   FolderSync::after_rename, "shown");
    const std::string label = std::to_string(static_cast<int>(c.fault));
    if (c.fault == Fault::none) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status) << label;
      EXPECT_NE(status.error().find("injected"), std::string::npos) << status.error();
    }
    // A sync_folder fault still leaves the new bytes, because the rename has already happened.
    EXPECT_EQ(test::read_file(root / "moved" / "notes.md"), c.replaced ? "new bytes, longer than the old" : "old bytes")
        << label;
    EXPECT_EQ(names_in(root / "moved"), std::set<std::string>{"notes.md"}) << label;
    EXPECT_TRUE(names_in(root / "folder").empty()) << label;
    EXPECT_EQ(ops.calls, c.calls) << label;
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);  // every failure closed what it opened
}

TEST(WriteFileAtomicallyAt, ReplacesALinkAtTheNameWithMode0600AndLeavesWhatItNamed) {
  const fs::path folder = test::make_temp_dir("atomic-at");
  write_plain(folder / "elsewhere", "not mine");
  // state.json starts out as a link to another file.
  fs::create_symlink(folder / "elsewhere", folder / "state.json");
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());

  FaultyFileOps deferred(Fault::none);
  ASSERT_TRUE(write_file_atomically_at(dir.get(), "state.json", "mine", deferred, FolderSync::by_caller, "shown"));
  EXPECT_EQ(deferred.calls, (std::vector<std::string>{"create", "write", "sync file", "close file", "rename"}))
      << "the caller syncs the folder";
  // The linked-to file keeps its bytes, so the link itself was replaced rather than followed.
  EXPECT_EQ(test::read_file(folder / "elsewhere"), "not mine");
  EXPECT_EQ(test::read_file(folder / "state.json"), "mine");
  struct stat info {};
  // lstat examines the name without following links, and shows that a regular file with mode 0600
  // now sits there.
  ASSERT_EQ(::lstat((folder / "state.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RenameNoReplace, MovesOntoAFreeNameOnly) {
  const fs::path folder = test::make_temp_dir("rename");
  write_plain(folder / "from", "mine");
  write_plain(folder / "taken", "theirs");

  // An existing target makes the move fail with the EEXIST text, and both files keep their bytes.
  const Status refused = rename_no_replace(folder / "from", folder / "taken");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("File exists"), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_file(folder / "from"), "mine");
  EXPECT_EQ(test::read_file(folder / "taken"), "theirs");

  fs::create_directory(folder / "a folder");
  // An existing folder also counts as a taken name.
  EXPECT_FALSE(rename_no_replace(folder / "from", folder / "a folder"));
  EXPECT_EQ(test::read_file(folder / "from"), "mine");

  ASSERT_TRUE(rename_no_replace(folder / "from", folder / "free"));
  EXPECT_EQ(test::read_file(folder / "free"), "mine");
  EXPECT_FALSE(fs::exists(folder / "from"));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"a folder", "free", "taken"}));

  // A missing source fails as well.
  EXPECT_FALSE(rename_no_replace(folder / "gone", folder / "elsewhere"));
}

// A disk that fills half way through the new bytes.
class FullDiskOps : public FileOps {
 public:
  Result<std::size_t> write_some(int fd, std::string_view bytes, const std::string& path) override {
    if (written_ >= 4) return fail(system_error_text("write", path, ENOSPC));
    auto n = FileOps::write_some(fd, bytes.substr(0, 4), path);
    if (n) written_ += *n;
    return n;
  }

 private:
  std::size_t written_ = 0;
};

TEST(WriteChosenFile, AFullDiskLeavesTheOldFileWholeAndNoTemporaryFile) {
  const fs::path folder = test::make_temp_dir("chosen");
  const fs::path target = folder / "notes.md";
  write_plain(target, "the old text");
  FullDiskOps ops;
  // The old file stays whole and no temporary file remains.
  Status written = write_chosen_file(target, "a much longer new text", ops);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
  EXPECT_EQ(test::read_file(target), "the old text");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"notes.md"});
}

TEST(WriteChosenFile, KeepsTheOldModeGivesANewFile0644AndWritesThroughALink) {
  const fs::path folder = test::make_temp_dir("chosen");
  const fs::path kept = folder / "kept.txt";
  write_plain(kept, "old");
  // An existing file's mode of 0640 survives the replacement.
  fs::permissions(kept, fs::perms(0640));
  ASSERT_TRUE(write_chosen_file(kept, "new"));
  EXPECT_EQ(test::read_file(kept), "new");
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));

  const fs::path fresh = folder / "fresh.txt";
  // A new file gets 0644, unlike the 0600 that write_file_atomically gives.
  ASSERT_TRUE(write_chosen_file(fresh, "first"));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));

  const fs::path link = folder / "link.txt";
  fs::create_symlink(kept, link);
  // Writing through a link changes the file it names and leaves the link as a link.
  ASSERT_TRUE(write_chosen_file(link, "through the link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(kept), "through the link");
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"fresh.txt", "kept.txt", "link.txt"}));
}

}  // namespace
}  // namespace quarvel
