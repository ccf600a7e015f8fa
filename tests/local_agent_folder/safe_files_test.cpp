// Reads and writes inside a work folder by relative names: links of every kind, special
// files and changes made by others between a check and its use never lead outside the
// folder, hang, or leave a half-written or silently replaced file.
#include "local_agent_folder/safe_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/hashes.hpp"
#include "local_agent_folder/folder_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kNotFound = "文件或目录不存在。";
constexpr const char* kNoPermissionOrLink = "没有读写权限，或路径包含链接。";
constexpr const char* kChanged = "原文件已变化，请重新读取后再修改。";
constexpr const char* kAccessFailed = "无法访问此文件或文件夹，请检查位置、权限和可用空间。";
constexpr const char* kPathHasLink = "目录包含链接或无效路径。";
constexpr const char* kNotPlainFile = "仅支持普通文本文件，不能通过链接访问。";
constexpr const char* kLinkOrSpecial = "不能访问链接或特殊文件。";
constexpr const char* kOverLimit = "文件超过本次读取上限。";
constexpr const char* kGrewPastLimit = "文件超过预览大小限制";
constexpr const char* kNotTextOrTooLarge = "文件过大或不是 UTF-8 文本。";
constexpr const char* kNotUtf8 = "仅支持 UTF-8 文本文件。";
constexpr const char* kPathRule = "请使用工作文件夹内的相对路径，子目录用 / 分隔。";

// The real calls, with a hook that runs before each lookup, open, folder creation and
// naming (as another program acting between two steps), and one step that fails with EIO
// instead of running.
class SteppedOps : public FolderOps {
 public:
  std::string fail_step;  // "create", "write", "chmod", "fsync", "close", "re-read", "rename", "link"
  // Called with "open_dir_beneath", "lookup", "open_dir", "make_dir", "open_file" or
  // "add_name" and the name or path.
  std::function<void(std::string_view call, const std::string& name)> before;
  std::function<void()> after_read;
  // As a kernel without openat2: every folder path is walked folder by folder.
  bool walk_only = false;

  SysResult<OwnedFd> open_dir_beneath(int dir, const std::string& path) override {
    hook("open_dir_beneath", path);
    if (walk_only) return std::unexpected(ENOSYS);
    return FolderOps::open_dir_beneath(dir, path);
  }

  SysResult<struct stat> lookup(int dir, const std::string& name) override {
    hook("lookup", name);
    return FolderOps::lookup(dir, name);
  }
  SysResult<OwnedFd> open_dir(int dir, const std::string& name) override {
    hook("open_dir", name);
    return FolderOps::open_dir(dir, name);
  }
  SysResult<void> make_dir(int dir, const std::string& name) override {
    hook("make_dir", name);
    return FolderOps::make_dir(dir, name);
  }
  SysResult<OwnedFd> open_file(int dir, const std::string& name) override {
    hook("open_file", name);
    if (fail_step == "re-read") return std::unexpected(EIO);
    return FolderOps::open_file(dir, name);
  }
  SysResult<std::size_t> read_some(int fd, std::span<char> buffer) override {
    auto n = FolderOps::read_some(fd, buffer);
    if (n && after_read) after_read();
    return n;
  }
  SysResult<OwnedFd> create_new(int dir, const std::string& name, mode_t mode) override {
    if (fail_step == "create") return std::unexpected(EIO);
    return FolderOps::create_new(dir, name, mode);
  }
  SysResult<std::size_t> write_some(int fd, std::string_view bytes) override {
    // The first write goes through, so a failure leaves a partial temporary file.
    if (fail_step == "write" && ++writes_ > 1) return std::unexpected(EIO);
    return FolderOps::write_some(fd, bytes.substr(0, 4096));
  }
  SysResult<void> change_mode(int fd, mode_t mode) override {
    if (fail_step == "chmod") return std::unexpected(EIO);
    return FolderOps::change_mode(fd, mode);
  }
  SysResult<void> sync(int fd) override {
    if (fail_step == "fsync") return std::unexpected(EIO);
    return FolderOps::sync(fd);
  }
  SysResult<void> close(OwnedFd fd) override {
    auto closed = FolderOps::close(std::move(fd));
    if (fail_step == "close") return std::unexpected(EIO);
    return closed;
  }
  SysResult<void> replace(int dir, const std::string& from, const std::string& to) override {
    if (fail_step == "rename") return std::unexpected(EIO);
    return FolderOps::replace(dir, from, to);
  }
  SysResult<void> add_name(int dir, const std::string& from, const std::string& to) override {
    hook("add_name", to);
    if (fail_step == "link") return std::unexpected(EIO);
    return FolderOps::add_name(dir, from, to);
  }

 private:
  void hook(std::string_view call, const std::string& name) {
    if (before) before(call, name);
  }
 private:
  int writes_ = 0;
};

class SafeFiles : public test::FolderTest {
 protected:
  Result<std::string> read(std::string_view path, std::size_t limit = 1 << 20, FolderOps& ops = system_folder_ops()) {
    return read_text_in_folder(folder(), path, limit, ops);
  }
  // Writes a new file or rewrites one read just before, through the folders of `path`.
  Status write(std::string_view path, const std::string& bytes, bool rewrite, FolderOps& ops = system_folder_ops(),
               bool create = false) {
    auto parts = split_relative_path(path);
    if (!parts) return fail(parts.error());
    const std::string name = parts->back();
    parts->pop_back();
    auto dir = open_folder_path(folder(), *parts, create, ops);
    if (!dir) return fail(dir.error());
    if (!rewrite) return write_text_atomically(dir->get(), name, nullptr, bytes, ops);
    auto before = read_utf8_text(dir->get(), name, kMaxCheckedReread);
    if (!before) return fail(before.error());
    return write_text_atomically(dir->get(), name, &*before, bytes, ops);
  }
};

TEST_F(SafeFiles, ReadsAFileDownThePathAndTheLimitHoldsToTheByte) {
  fs::create_directories(root_ / "笔记" / "2024");
  write_file(root_ / "笔记" / "2024" / "a.md", "0123456789");
  EXPECT_EQ(read("笔记/2024/a.md", 10).value_or("(failed)"), "0123456789");
  EXPECT_EQ(test::error_of(read("笔记/2024/a.md", 9)), kOverLimit);
  EXPECT_EQ(test::error_of(read("笔记/2024/b.md")), kNotFound);
  EXPECT_EQ(test::error_of(read("笔记/2025/a.md")), kNotFound);
  EXPECT_EQ(test::error_of(read("笔记/../笔记/2024/a.md")), kPathRule);
  EXPECT_EQ(test::error_of(read("笔记/2024")), kNotPlainFile) << "a directory is not a file";
  EXPECT_EQ(test::error_of(read("笔记/2024/a.md/x")), kPathHasLink) << "a file is not a folder";

  auto here = open_relative_path(folder(), ".");
  ASSERT_TRUE(here.has_value()) << here.error();
  auto deeper = open_relative_path(here->get(), "笔记/2024");
  ASSERT_TRUE(deeper.has_value()) << deeper.error();
  EXPECT_EQ(read_utf8_text(deeper->get(), "a.md", 100).value_or(TextRead{}).text, "0123456789");
  EXPECT_EQ(test::error_of(open_relative_path(folder(), "./笔记")), kPathRule) << "\".\" only as the whole path";
}

TEST_F(SafeFiles, AFileThatGrowsWhileReadIsRefusedAfterOneByteMore) {
  write_file(root_ / "log.txt", std::string(8, 'x'));
  SteppedOps ops;
  bool grown = false;
  ops.after_read = [&] {
    if (!grown) write_file(root_ / "log.txt", std::string(64, 'y'));
    grown = true;
  };
  EXPECT_EQ(test::error_of(read("log.txt", 8, ops)), kGrewPastLimit);
}

// The buffer sized from the file's first size grows as the file does, up to the limit.
TEST_F(SafeFiles, AFileThatGrowsWhileReadIsReadWholeUpToTheLimit) {
  struct Case {
    std::size_t grown_to, limit;
    bool refused;
  };
  const Case cases[] = {{100, 1000, false}, {100, 100, false}, {101, 100, true}, {70'000, 1 << 20, false}};
  for (const auto& c : cases) {
    write_file(root_ / "log.txt", std::string(8, 'x'));
    SteppedOps ops;
    bool grown = false;
    ops.after_read = [&] {
      if (!grown) write_file(root_ / "log.txt", std::string(c.grown_to, 'y'));
      grown = true;
    };
    auto got = read("log.txt", c.limit, ops);
    if (c.refused) {
      EXPECT_EQ(test::error_of(got), kGrewPastLimit) << c.grown_to;
    } else {
      EXPECT_EQ(got.value_or("(failed)"), std::string(8, 'x') + std::string(c.grown_to - 8, 'y')) << c.grown_to;
    }
  }
}

TEST_F(SafeFiles, TextReadsCheckTheBytesAndKeepThemAsTheyAre) {
  write_file(root_ / "bom.md", "\xEF\xBB\xBF" "标题\r\n");
  write_file(root_ / "zero.txt", std::string("a\0b", 3));
  write_file(root_ / "latin1.txt", "caf\xE9");
  write_file(root_ / "locked.txt", "read only");
  fs::permissions(root_ / "locked.txt", fs::perms::owner_read | fs::perms::group_read);

  auto bom = read_utf8_text(folder(), "bom.md", 100);
  ASSERT_TRUE(bom.has_value()) << bom.error();
  EXPECT_EQ(bom->text, "\xEF\xBB\xBF" "标题\r\n");
  EXPECT_EQ(bom->sha256, sha256_digest(bom->text));
  EXPECT_FALSE(bom->read_only);
  EXPECT_EQ(test::error_of(read_utf8_text(folder(), "zero.txt", 100)), kNotTextOrTooLarge);
  EXPECT_EQ(test::error_of(read_utf8_text(folder(), "latin1.txt", 100)), kNotUtf8);
  EXPECT_EQ(read("zero.txt").value_or(""), std::string("a\0b", 3)) << "plain reads take any bytes";
  auto locked = read_utf8_text(folder(), "locked.txt", 100);
  ASSERT_TRUE(locked.has_value()) << locked.error();
  EXPECT_TRUE(locked->read_only);
  EXPECT_EQ(locked->mode, 0440u);
}

// Each way of leading a name elsewhere, read and written through the folder: refused with
// its text, and the folder outside is never read or changed.
TEST_F(SafeFiles, LinksAndSpecialFilesAreRefusedAndNothingOutsideIsTouched) {
  fs::create_directories(root_ / "real");
  write_file(root_ / "real" / "inside.txt", "inside");
  fs::create_symlink(outside_ / "secret.txt", root_ / "file-link.txt");
  fs::create_symlink(outside_, root_ / "dir-link");
  fs::create_directory_symlink(root_ / "real", root_ / "inner-link");
  fs::create_symlink(outside_ / "new.txt", root_ / "dangling.txt");
  fs::create_hard_link(outside_ / "secret.txt", root_ / "hard.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* path;
    const char* read_error;
    const char* new_file_error;
  };
  const std::vector<Case> cases = {
      {"file-link.txt", kNotPlainFile, kChanged},
      {"dir-link/secret.txt", kPathHasLink, kPathHasLink},
      {"dir-link/new.txt", kPathHasLink, kPathHasLink},
      {"inner-link/inside.txt", kPathHasLink, kPathHasLink},
      {"dangling.txt", kNotPlainFile, kChanged},
      {"hard.txt", kLinkOrSpecial, kChanged},
      {"pipe", kNotPlainFile, kChanged},
      {"real", kNotPlainFile, kChanged},
  };
  SteppedOps walk_only;
  walk_only.walk_only = true;
  for (FolderOps* ops : {&system_folder_ops(), static_cast<FolderOps*>(&walk_only)}) {
    SCOPED_TRACE(ops == &walk_only ? "folder by folder" : "in one openat2");
    for (const Case& row : cases) {
      SCOPED_TRACE(row.path);
      EXPECT_EQ(test::error_of(read(row.path, 1 << 20, *ops)), row.read_error);
      EXPECT_EQ(test::error_of(write(row.path, "written", /*rewrite=*/false, *ops)), row.new_file_error);
      EXPECT_EQ(test::error_of(write(row.path, "written", /*rewrite=*/false, *ops, /*create=*/true)),
                row.new_file_error);
      EXPECT_EQ(test::error_of(write(row.path, "written", /*rewrite=*/true, *ops)), row.read_error);
    }
    EXPECT_EQ(test::error_of(open_relative_path(folder(), "dir-link", *ops)), kPathHasLink);
    EXPECT_EQ(test::error_of(open_relative_path(folder(), "inner-link", *ops)), kPathHasLink);
    EXPECT_EQ(test::error_of(open_folder_path(folder(), std::vector<std::string>{"real", ".."}, false, *ops)), kPathRule);
  }
  expect_outside_untouched();
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside_ / "new.txt")));
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling.txt"));
  EXPECT_EQ(read_file(root_ / "real" / "inside.txt"), "inside");
  EXPECT_EQ(temporary_names(root_), std::set<std::string>{});
  EXPECT_EQ(temporary_names(root_ / "real"), std::set<std::string>{});
}

// What another program swaps in between the lookup of a name and its open is judged by
// what was opened: a link fails the open, a FIFO fails the check of the opened file without
// waiting for a writer, and a second hard link is seen on the opened file.
TEST_F(SafeFiles, AnEntrySwappedAfterItsLookupIsJudgedByWhatWasOpened) {
  fs::create_directories(root_ / "docs");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside",
       [&](const fs::path& at) { fs::remove(at); fs::create_symlink(outside_ / "secret.txt", at); },
       kNoPermissionOrLink},
      {"a FIFO",
       [](const fs::path& at) { fs::remove(at); ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       kLinkOrSpecial},
      {"a second hard link", [&](const fs::path& at) { fs::create_hard_link(at, root_ / "twin.txt"); }, kLinkOrSpecial},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const fs::path target = root_ / "docs" / "a.txt";
    fs::remove(root_ / "twin.txt");
    fs::remove(target);
    write_file(target, "inside");
    SteppedOps ops;
    ops.before = [&](std::string_view call, const std::string&) {
      if (call == "open_file") row.swap(target);
    };
    EXPECT_EQ(test::error_of(read("docs/a.txt", 100, ops)), row.error);
  }

  // A folder of the path swapped for a link just before it is opened: in one openat2 call,
  // or folder by folder after its lookup, the open refuses it.
  struct Swap {
    const char* when;
    bool walk_only;
    const char* error;
  };
  for (const Swap& swap : {Swap{"open_dir_beneath", false, kPathHasLink}, Swap{"open_dir", true, kNoPermissionOrLink}}) {
    SCOPED_TRACE(swap.when);
    SteppedOps ops;
    ops.walk_only = swap.walk_only;
    bool swapped = false;
    ops.before = [&](std::string_view call, const std::string& name) {
      if (call != swap.when || !name.starts_with("docs") || swapped) return;
      fs::rename(root_ / "docs", root_ / "docs.away");
      fs::create_directory_symlink(outside_, root_ / "docs");
      swapped = true;
    };
    const auto put_back = [&] {
      fs::remove(root_ / "docs");
      fs::rename(root_ / "docs.away", root_ / "docs");
      swapped = false;
    };
    EXPECT_EQ(test::error_of(read("docs/secret.txt", 100, ops)), swap.error);
    put_back();
    EXPECT_EQ(test::error_of(write("docs/new.txt", "x", false, ops)), swap.error);
    put_back();
    EXPECT_EQ(test::error_of(write("docs/new.txt", "x", false, ops, /*create=*/true)), swap.error);
    put_back();
  }
  expect_outside_untouched();
}

TEST_F(SafeFiles, FoldersAreMadeOnlyWhenAsked) {
  EXPECT_EQ(test::error_of(write("新/深/a.md", "x", /*rewrite=*/false)), kNotFound);
  EXPECT_FALSE(fs::exists(root_ / "新"));
  ASSERT_TRUE(write("新/深/a.md", "内容", /*rewrite=*/false, system_folder_ops(), /*create=*/true));
  EXPECT_EQ(read_file(root_ / "新" / "深" / "a.md"), "内容");
  // A folder that appears between the lookup and the creation is taken as it is; a link
  // that appears there is refused by the open after it.
  SteppedOps ops;
  ops.before = [&](std::string_view call, const std::string& name) {
    if (call != "make_dir") return;
    if (name == "late") fs::create_directories(root_ / "late");
    if (name == "sneaky") fs::create_directory_symlink(outside_, root_ / "sneaky");
  };
  ASSERT_TRUE(write("late/b.md", "b", false, ops, true));
  EXPECT_EQ(read_file(root_ / "late" / "b.md"), "b");
  EXPECT_EQ(test::error_of(write("sneaky/c.md", "c", false, ops, true)), kNoPermissionOrLink);
  expect_outside_untouched();
}

TEST_F(SafeFiles, AWriteCreatesOrReplacesWholeAndKeepsTheModeOfWhatItReplaces) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(write("new.md", "第一版", /*rewrite=*/false));
  EXPECT_EQ(read_file(root_ / "new.md"), "第一版");
  EXPECT_EQ(test::mode_of(root_ / "new.md"), 0666u & ~mask) << "a new file gets what any editor's would";

  fs::permissions(root_ / "new.md", static_cast<fs::perms>(0640));
  ASSERT_TRUE(write("new.md", "第二版", /*rewrite=*/true));
  EXPECT_EQ(read_file(root_ / "new.md"), "第二版");
  EXPECT_EQ(test::mode_of(root_ / "new.md"), 0640u);
  ASSERT_TRUE(write("new.md", "", /*rewrite=*/true));
  EXPECT_EQ(read_file(root_ / "new.md"), "");
  EXPECT_EQ(test::names_in(root_), std::set<std::string>{"new.md"});
}

TEST_F(SafeFiles, AChangeSinceTheReadIsRefusedAndKept) {
  write_file(root_ / "plan.md", "v1");
  auto before = read_utf8_text(folder(), "plan.md", 100);
  ASSERT_TRUE(before.has_value()) << before.error();
  write_file(root_ / "plan.md", "v1 changed by another program");
  EXPECT_EQ(test::error_of(write_text_atomically(folder(), "plan.md", &*before, "v2")), kChanged);
  EXPECT_EQ(read_file(root_ / "plan.md"), "v1 changed by another program");

  fs::remove(root_ / "plan.md");
  EXPECT_EQ(test::error_of(write_text_atomically(folder(), "plan.md", &*before, "v2")), kNotFound);
  EXPECT_FALSE(fs::exists(root_ / "plan.md"));
  EXPECT_EQ(test::names_in(root_), std::set<std::string>{});
  EXPECT_EQ(test::error_of(write_text_atomically(folder(), "../escape.md", nullptr, "x")), kPathRule);
}

TEST_F(SafeFiles, AFileThatAppearsBeforeANewFileIsNamedIsKept) {
  SteppedOps ops;
  ops.before = [&](std::string_view call, const std::string&) {
    if (call == "add_name") write_file(root_ / "race.md", "theirs");
  };
  EXPECT_EQ(test::error_of(write_text_atomically(folder(), "race.md", nullptr, "ours", ops)), kChanged);
  EXPECT_EQ(read_file(root_ / "race.md"), "theirs");
  EXPECT_EQ(test::names_in(root_), std::set<std::string>{"race.md"});
}

// Every step of a write failing in turn: the target is as it was, no temporary file
// remains, and the answer is the general file-system text.
TEST_F(SafeFiles, AFailureAtAnyStepOfAWriteLeavesTheTargetAndNoTemporaryFile) {
  for (const char* step : {"create", "write", "chmod", "fsync", "close", "re-read", "rename"}) {
    SCOPED_TRACE(std::string("rewrite failing at ") + step);
    write_file(root_ / "kept.md", "old");
    SteppedOps ops;
    ops.fail_step = step;
    EXPECT_EQ(test::error_of(write("kept.md", std::string(10000, 'n'), /*rewrite=*/true, ops)), kAccessFailed);
    EXPECT_EQ(read_file(root_ / "kept.md"), "old");
    EXPECT_EQ(test::names_in(root_), std::set<std::string>{"kept.md"});
  }
  fs::remove(root_ / "kept.md");
  for (const char* step : {"create", "write", "fsync", "close", "link"}) {
    SCOPED_TRACE(std::string("new file failing at ") + step);
    SteppedOps ops;
    ops.fail_step = step;
    EXPECT_EQ(test::error_of(write("fresh.md", std::string(10000, 'n'), /*rewrite=*/false, ops)), kAccessFailed);
    EXPECT_EQ(test::names_in(root_), std::set<std::string>{});
  }
}

// Another thread keeps swapping a folder of the path for a link to the folder outside and
// back while reads and writes go through it: each either reaches the real folder or is
// refused, and nothing outside is ever read or written.
TEST_F(SafeFiles, AFolderSwappedForALinkAgainAndAgainNeverLetsAnAccessThrough) {
  fs::create_directories(root_ / "mid");
  write_file(root_ / "mid" / "secret.txt", "inside");
  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    while (!stop.load()) {
      std::error_code ignored;
      fs::rename(root_ / "mid", root_ / "mid.away", ignored);
      fs::create_directory_symlink(outside_, root_ / "mid", ignored);
      std::this_thread::yield();
      fs::remove(root_ / "mid", ignored);
      fs::rename(root_ / "mid.away", root_ / "mid", ignored);
      std::this_thread::yield();
    }
  });

  int reached = 0, refused = 0, written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; std::chrono::steady_clock::now() < until && (reached < 200 || refused < 200 || written < 50); ++i) {
    auto text = read("mid/secret.txt");
    if (text) {
      ASSERT_EQ(*text, "inside") << "read outside the folder";
      ++reached;
    } else {
      ++refused;
    }
    if (write("mid/w" + std::to_string(i) + ".txt", "w", /*rewrite=*/false)) ++written;
    if (auto dir = open_relative_path(folder(), "mid")) {
      if (auto current = read_utf8_text(dir->get(), "secret.txt", 100)) {
        (void)write_text_atomically(dir->get(), "secret.txt", &*current, "inside");
      }
    }
  }
  stop = true;
  swapper.join();
  expect_outside_untouched();
  EXPECT_GT(reached, 0);
  EXPECT_GT(refused, 0) << "the swaps were never seen";
  EXPECT_GT(written, 0);
}

TEST(FsErrorTexts, EachKindOfFailureHasItsText) {
  EXPECT_EQ(map_fs_error(ENOENT), kNotFound);
  EXPECT_EQ(map_fs_error(EACCES), kNoPermissionOrLink);
  EXPECT_EQ(map_fs_error(EPERM), kNoPermissionOrLink);
  EXPECT_EQ(map_fs_error(ELOOP), kNoPermissionOrLink);
  EXPECT_EQ(map_fs_error(EEXIST), kChanged);
  EXPECT_EQ(map_fs_error(ENOSPC), kAccessFailed);
  EXPECT_EQ(map_fs_error(EIO), kAccessFailed);
}

TEST(FolderWriteLock, IsOneLockForTheWholeProcess) {
  EXPECT_EQ(&folder_write_lock(), &folder_write_lock());
  auto held = folder_write_lock().lock();
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> taken{false};
  std::jthread other([&] { taken = folder_write_lock().try_lock().has_value(); });
  other.join();
  EXPECT_FALSE(taken.load());
}

}  // namespace
}  // namespace quarvel
