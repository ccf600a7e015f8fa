// The folder tools' bodies on a real folder: listing pages and what a listing never shows,
// reading by characters within the limits, the read-before-write rule of write and edit, and
// the process-wide write lock they check and write under.
#include "local_agent_folder/folder_tools.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_agent_folder/folder_fixture.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// These are the exact refusal texts the tools return. kWriteUnavailable is what write and edit
// give once the process-wide folder write lock is poisoned.
constexpr const char* kReadFirst = "请先用 read 读取此原文件，再进行修改。";
constexpr const char* kChanged = "原文件已变化，请重新读取后再修改。";
constexpr const char* kNotFound = "文件或目录不存在。";
constexpr const char* kNoUniqueMatch = "原文未找到或有多处匹配，请提供唯一的原文片段。";
constexpr const char* kTooLargeToSave = "仅能保存 2 MiB 以内的 UTF-8 文本。";
constexpr const char* kBadPath = "请使用工作文件夹内的相对路径，子目录用 / 分隔。";
constexpr const char* kWriteUnavailable = "暂时无法保存原文件";

// Whether thread `tid` of this process sleeps in a futex wait on an address inside `lock`:
// the kernel names the call and its first argument in /proc.
bool sleeps_on(pid_t tid, const PoisonableMutex& lock) {
  // The kernel writes this thread's current syscall number first and its first argument in hex
  // second. Any other first field, for example when the thread is not in a syscall, makes the
  // check below false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  std::string address;
  if (!(in >> call >> address) || call != std::to_string(SYS_futex)) return false;
  // With base 16, stoull also accepts the "0x" prefix the kernel prints.
  const std::uintptr_t at = std::stoull(address, nullptr, 16);
  const auto begin = reinterpret_cast<std::uintptr_t>(&lock);
  // The futex word can sit anywhere inside the mutex object, so the address is tested against the
  // object's whole range.
  return at >= begin && at < begin + sizeof(PoisonableMutex);
}

class FolderTools : public test::FolderTest {
 protected:
  // The state gets its own duplicate of the fixture's folder descriptor, so whatever the state
  // does with `root` leaves the fixture's descriptor open.
  FolderTools() { state_.root.reset(::dup(folder())); }

  // Runs a tool body directly on state_, with no project scope, so results carry no project
  // members. state_ lives for the whole test, so a read in one call counts for a later write or
  // edit.
  Result<Json> run(FolderTool tool, const Json& arguments) { return folder_tool_body(state_, tool, arguments); }
  Json must(FolderTool tool, const Json& arguments) {
    auto result = run(tool, arguments);
    if (!result) throw std::runtime_error("unexpected failure: " + result.error());
    return *result;
  }
  void write(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    test::write_file(root_ / relative, bytes);
  }

  FolderReadState state_;
};

TEST_F(FolderTools, ListingPagesDirectoriesFirstThenByBytes) {
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "a-b");
  // This makes 68 files, f00 to f67, plus the two directories: 70 entries, more than the first
  // page of 60.
  for (int i = 0; i < 68; ++i) write((i < 10 ? "f0" : "f") + std::to_string(i), "x");

  const Json first = must(FolderTool::list_directory, Json::object());
  EXPECT_EQ(first["count"], 60);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["nextOffset"], 60);
  // Directories are compared with their trailing slash. At the second byte '-' (0x2D) is below '/'
  // (0x2F), so "a-b/" sorts before "a/".
  EXPECT_EQ(first["results"][0], "a-b/") << "\"-\" is below \"/\"";
  EXPECT_EQ(first["results"][1], "a/");
  EXPECT_EQ(first["results"][2], "f00");

  // Offset 60 skips the two directories and f00 to f57, leaving the last 10 files. With no entry
  // after them, nextOffset is null and truncated is false.
  const Json second = must(FolderTool::list_directory, Json{{"offset", 60}});
  EXPECT_EQ(
      second.dump(),
      R"({"count":10,"nextOffset":null,"path":".","results":["f58","f59","f60","f61","f62","f63","f64","f65","f66","f67"],"scanLimited":false,"truncated":false})");

  // Within a group a prefix comes first; bytes compare unsigned.
  write("sub/ab", "");
  write("sub/a", "");
  write("sub/\xc3\xa9", "");
  write("sub/Z", "");
  // 'Z' (0x5A) is below 'a' (0x61), and "a" precedes "ab" as its prefix. The last name's lead byte
  // 0xC3 compares as unsigned, so it sorts after every ASCII name.
  EXPECT_EQ(must(FolderTool::list_directory, Json{{"path", "sub"}})["results"], (Json{"Z", "a", "ab", "\xc3\xa9"}));
}

TEST_F(FolderTools, ListingNeverShowsLinksSpecialsTemporariesDeviceNamesOrBadNames) {
  write("ok.txt", "x");
  fs::create_directories(root_ / "sub");
  fs::create_symlink(root_ / "ok.txt", root_ / "link.txt");
  fs::create_directory_symlink(outside_, root_ / "outside");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // This name has the shape of the tools' own temporary files, which a listing hides, as it does
  // the device-style names, the non-UTF-8 name and the name ending in a dot.
  write(".quarvel-0b7d3a52-1c1e-4c4b-9e55-8d1c2b3a4f5e.tmp", "half");
  write("CON", "device name");
  write("nul.txt", "device name");
  write("bad\xff.txt", "not UTF-8");
  write("trailing.", "x");

  const Json listed = must(FolderTool::list_directory, Json{{"path", "."}});
  // Only the plain directory and the plain file remain. Both symlinks and the FIFO are left out as
  // well.
  EXPECT_EQ(listed["results"], (Json{"sub/", "ok.txt"}));
  EXPECT_EQ(listed["count"], 2);
}

TEST_F(FolderTools, ListingLooksAtNoMoreThanFourThousandEntries) {
  fs::create_directories(root_ / "full");
  for (int i = 0; i < 4000; ++i) test::write_file(root_ / "full" / std::to_string(i), "");
  // With exactly 4000 entries the scan sees all of them, so offset 3990 returns the last 10 and
  // nothing is marked limited.
  const Json exactly = must(FolderTool::list_directory, Json{{"path", "full"}, {"offset", 3990}});
  EXPECT_EQ(exactly["scanLimited"], false);
  EXPECT_EQ(exactly["count"], 10);
  EXPECT_EQ(exactly["truncated"], false);

  test::write_file(root_ / "full" / "one-more", "");
  // A 4001st entry makes the scan stop at 4000. The page is marked scanLimited and truncated, yet
  // nextOffset is null because no offset can reach past the scan.
  const Json limited = must(FolderTool::list_directory, Json{{"path", "full"}, {"offset", 3990}});
  EXPECT_EQ(limited["scanLimited"], true);
  EXPECT_EQ(limited["truncated"], true);
  EXPECT_EQ(limited["count"], 10);
  EXPECT_EQ(limited["nextOffset"], nullptr);
}

TEST_F(FolderTools, ReadCountsCharacters) {
  write("ten.txt", "0123456789");
  write("zh.txt", "一二三");
  struct Case {
    const char* path;
    Json offset;
    Json limit;
    const char* content;
    Json next;
  };
  // Offsets and limits count characters, not bytes. For example, ten.txt from 8 with limit 5
  // yields only "89" and reaches the end, so next is null. An offset at or past the end yields ""
  // rather than an error. zh.txt from 1 with limit 1 yields "二" and next 2.
  const std::vector<Case> cases = {
      {"ten.txt", 8, 5, "89", nullptr},  {"ten.txt", 0, 5, "01234", 5}, {"ten.txt", 10, 5, "", nullptr},
      {"ten.txt", 4000, 1, "", nullptr}, {"zh.txt", 1, 1, "二", 2},     {"zh.txt", 0, 3, "一二三", nullptr},
  };
  for (const Case& c : cases) {
    const Json read = must(FolderTool::read, Json{{"path", c.path}, {"offset", c.offset}, {"limit", c.limit}});
    EXPECT_EQ(read["content"], c.content) << c.path << " " << c.offset;
    EXPECT_EQ(read["nextOffset"], c.next) << c.path << " " << c.offset;
  }
  // Without offset or limit the whole file is returned. "bytes" is the file's byte size (3
  // characters × 3 bytes = 9), not a character count.
  EXPECT_EQ(must(FolderTool::read, Json{{"path", "zh.txt"}}).dump(),
            R"({"bytes":9,"content":"一二三","nextOffset":null,"path":"zh.txt"})");
}

TEST_F(FolderTools, ReadTakesTwoMebibytesAndNoMore) {
  write("edge.txt", std::string(2 * 1024 * 1024, 'a'));
  write("over.txt", std::string(2 * 1024 * 1024 + 1, 'a'));
  // 2097152 bytes is accepted. Offset 2097151 reaches the last character, so the limit on offset
  // covers every position in a 2 MiB file.
  const Json edge = must(FolderTool::read, Json{{"path", "edge.txt"}, {"offset", 2 * 1024 * 1024 - 1}});
  EXPECT_EQ(edge["bytes"], 2 * 1024 * 1024);
  EXPECT_EQ(edge["content"], "a");
  // One byte more refuses the whole read rather than returning part of the file.
  EXPECT_EQ(test::error_of(run(FolderTool::read, Json{{"path", "over.txt"}})), "文件超过本次读取上限。");
}

TEST_F(FolderTools, CountArgumentsOutsideTheirRangeAreRefused) {
  write("a.txt", "abc");
  struct Case {
    const char* name;
    Json arguments;
    const char* error;
  };
  // Offsets must be non-negative integers no larger than 2 MiB: negatives, fractions, strings and
  // null are refused alike. limit must lie in 1..8000.
  const std::vector<Case> cases = {
      {"offset -1", Json{{"path", "a.txt"}, {"offset", -1}}, "offset 超出范围"},
      {"offset 1.5", Json{{"path", "a.txt"}, {"offset", 1.5}}, "offset 超出范围"},
      {"offset \"3\"", Json{{"path", "a.txt"}, {"offset", "3"}}, "offset 超出范围"},
      {"offset null", Json{{"path", "a.txt"}, {"offset", nullptr}}, "offset 超出范围"},
      {"offset past 2 MiB", Json{{"path", "a.txt"}, {"offset", 2 * 1024 * 1024 + 1}}, "offset 超出范围"},
      {"limit 8001", Json{{"path", "a.txt"}, {"limit", 8001}}, "limit 超出范围"},
      {"limit 0", Json{{"path", "a.txt"}, {"limit", 0}}, "limit 至少为 1"},
      {"no path", Json{{"limit", 1}}, "缺少文本参数 path"},
      {"path not text", Json{{"path", 1}}, "缺少文本参数 path"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_of(run(FolderTool::read, c.arguments)), c.error) << c.name;
  // list_directory takes offsets from 0 to 4000, which matches its scan limit. 4001 is refused and
  // 4000 itself is accepted.
  EXPECT_EQ(test::error_of(run(FolderTool::list_directory, Json{{"offset", 4001}})), "offset 超出范围");
  EXPECT_EQ(test::error_of(run(FolderTool::list_directory, Json{{"offset", -1}})), "offset 超出范围");
  EXPECT_TRUE(run(FolderTool::list_directory, Json{{"offset", 4000}}).has_value());
}

TEST_F(FolderTools, AFileMustBeReadInThisTurnBeforeItIsChanged) {
  // "a/b.txt" and "A/b.txt" are two distinct files here, so the read record must match the path's
  // case.
  write("a/b.txt", "old");
  write("A/b.txt", "other");
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "a/b.txt"}, {"content", "new"}})), kReadFirst);
  EXPECT_EQ(
      test::error_of(run(FolderTool::edit, Json{{"path", "a/b.txt"}, {"old_string", "old"}, {"new_string", "x"}})),
      kReadFirst);
  EXPECT_EQ(test::read_file(root_ / "a/b.txt"), "old");

  must(FolderTool::read, Json{{"path", "a/b.txt"}});
  // The read names exactly "a/b.txt".
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "a//b.txt"}, {"content", "new"}})), kBadPath);
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "A/b.txt"}, {"content", "new"}})), kReadFirst);
  EXPECT_EQ(test::read_file(root_ / "A/b.txt"), "other");

  // After the read, write succeeds and reports the new size and the path.
  EXPECT_EQ(must(FolderTool::write, Json{{"path", "a/b.txt"}, {"content", "new"}}).dump(),
            R"({"bytes":3,"path":"a/b.txt"})");
  // What the tools wrote counts as read.
  must(FolderTool::edit, Json{{"path", "a/b.txt"}, {"old_string", "new"}, {"new_string", "newer"}});
  must(FolderTool::write, Json{{"path", "a/b.txt"}, {"content", "last"}});
  EXPECT_EQ(test::read_file(root_ / "a/b.txt"), "last");
  // Neither temporary files in the folder nor changes outside the root are left behind.
  EXPECT_TRUE(temporary_names(root_ / "a").empty());
  expect_outside_untouched();
}

TEST_F(FolderTools, AChangeByAnotherProgramIsKept) {
  write("notes.md", "mine");
  must(FolderTool::read, Json{{"path", "notes.md"}});
  // Another program changes the file between the read and the tools' next change.
  test::write_file(root_ / "notes.md", "theirs");
  EXPECT_EQ(test::error_of(
                run(FolderTool::edit, Json{{"path", "notes.md"}, {"old_string", "theirs"}, {"new_string", "ours"}})),
            kChanged);
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "notes.md"}, {"content", "ours"}})), kChanged);
  EXPECT_EQ(test::read_file(root_ / "notes.md"), "theirs");

  // A file read and then removed is not silently made again.
  write("gone.md", "x");
  must(FolderTool::read, Json{{"path", "gone.md"}});
  fs::remove(root_ / "gone.md");
  // The file recorded as read no longer exists. That counts as a change, so write refuses to
  // create it again.
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "gone.md"}, {"content", "y"}})), kChanged);
  EXPECT_FALSE(fs::exists(root_ / "gone.md"));
}

TEST_F(FolderTools, EditReplacesOneMatchOrEveryMatchWhenAskedExactly) {
  write("two.txt", "cat and cat");
  must(FolderTool::read, Json{{"path", "two.txt"}});
  struct Case {
    const char* name;
    Json arguments;
    const char* error;
  };
  // replace_all must be JSON true; "true" as text and false both fall back to the single-match
  // rule, which "cat" twice fails. Empty old text or identical old and new text get their own
  // refusal.
  const std::vector<Case> refused = {
      {"two matches", Json{{"old_string", "cat"}, {"new_string", "dog"}}, kNoUniqueMatch},
      {"replace_all as text", Json{{"old_string", "cat"}, {"new_string", "dog"}, {"replace_all", "true"}},
       kNoUniqueMatch},
      {"replace_all false", Json{{"old_string", "cat"}, {"new_string", "dog"}, {"replace_all", false}}, kNoUniqueMatch},
      {"no match", Json{{"old_string", "bird"}, {"new_string", "dog"}}, kNoUniqueMatch},
      {"empty old text", Json{{"old_string", ""}, {"new_string", "dog"}}, "请提供非空且确实需要替换的原文。"},
      {"nothing to change", Json{{"old_string", "cat"}, {"new_string", "cat"}}, "请提供非空且确实需要替换的原文。"},
      {"no new text", Json{{"old_string", "cat"}}, "缺少文本参数 new_string"},
  };
  for (Case c : refused) {
    c.arguments["path"] = "two.txt";
    EXPECT_EQ(test::error_of(run(FolderTool::edit, c.arguments)), c.error) << c.name;
  }
  EXPECT_EQ(test::read_file(root_ / "two.txt"), "cat and cat");

  // Each "小狗" is 6 bytes, so two of them plus " and " (5 bytes) is 17. Replacing " and " with "+"
  // below gives 17 − 5 + 1 = 13.
  EXPECT_EQ(must(FolderTool::edit,
                 Json{{"path", "two.txt"}, {"old_string", "cat"}, {"new_string", "小狗"}, {"replace_all", true}})
                .dump(),
            R"({"bytes":17,"path":"two.txt"})");
  EXPECT_EQ(test::read_file(root_ / "two.txt"), "小狗 and 小狗");
  EXPECT_EQ(must(FolderTool::edit, Json{{"path", "two.txt"}, {"old_string", " and "}, {"new_string", "+"}})["bytes"],
            13);

  // An edit that would pass 2 MiB is refused before anything is written.
  write("big.txt", std::string(1024 * 1024, 'a') + "b");
  // Reading a single character is enough to permit the edit.
  must(FolderTool::read, Json{{"path", "big.txt"}, {"limit", 1}});
  EXPECT_EQ(
      test::error_of(run(FolderTool::edit,
                         Json{{"path", "big.txt"}, {"old_string", "a"}, {"new_string", "aa"}, {"replace_all", true}})),
      "修改后的文本超过 2 MiB。");
  EXPECT_EQ(fs::file_size(root_ / "big.txt"), 1024u * 1024 + 1);
}

TEST_F(FolderTools, AReadOnlyFileIsNeverChanged) {
  write("fixed.txt", "keep");
  ::chmod((root_ / "fixed.txt").c_str(), 0444);
  must(FolderTool::read, Json{{"path", "fixed.txt"}});
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "fixed.txt"}, {"content", "x"}})), "原文件为只读。");
  EXPECT_EQ(
      test::error_of(run(FolderTool::edit, Json{{"path", "fixed.txt"}, {"old_string", "keep"}, {"new_string", "x"}})),
      "原文件为只读。");
  EXPECT_EQ(test::read_file(root_ / "fixed.txt"), "keep");
}

TEST_F(FolderTools, WriteMakesMissingFoldersAndEditDoesNot) {
  // "# " is 2 bytes and "标题" 6 more, so 8. The missing folders new/ and new/deeper/ are created.
  EXPECT_EQ(must(FolderTool::write, Json{{"path", "new/deeper/a.md"}, {"content", "# 标题"}})["bytes"], 8);
  EXPECT_EQ(test::read_file(root_ / "new/deeper/a.md"), "# 标题");
  // edit never creates folders; a path through a missing folder gives "not found".
  EXPECT_EQ(
      test::error_of(run(FolderTool::edit, Json{{"path", "other/a.md"}, {"old_string", "a"}, {"new_string", "b"}})),
      kNotFound);
  EXPECT_FALSE(fs::exists(root_ / "other"));

  // The folders come before the content's checks.
  struct Case {
    const char* folder;
    Json content;
    const char* error;
  };
  // A NUL byte is refused with the same message as an oversized text. A missing content gets the
  // missing-argument message.
  const std::vector<Case> cases = {
      {"zero", std::string("a\0b", 3), kTooLargeToSave},
      {"large", std::string(2 * 1024 * 1024 + 1, 'a'), kTooLargeToSave},
      {"missing", nullptr, "缺少文本参数 content"},
  };
  for (const Case& c : cases) {
    Json arguments{{"path", std::string(c.folder) + "/a.md"}};
    if (!c.content.is_null()) arguments["content"] = c.content;
    EXPECT_EQ(test::error_of(run(FolderTool::write, arguments)), c.error) << c.folder;
    // Each refused write still leaves its folder behind, empty, because folders are made before
    // the content is checked.
    EXPECT_TRUE(fs::is_directory(root_ / c.folder)) << c.folder;
    EXPECT_TRUE(fs::is_empty(root_ / c.folder)) << c.folder;
  }
  // Exactly 2 MiB is saved.
  EXPECT_EQ(
      must(FolderTool::write, Json{{"path", "edge.txt"}, {"content", std::string(2 * 1024 * 1024, 'a')}})["bytes"],
      2 * 1024 * 1024);
  // A path leaving the root with ".." is refused as a bad path, and nothing outside changes.
  EXPECT_EQ(test::error_of(run(FolderTool::write, Json{{"path", "../outside/secret.txt"}, {"content", "x"}})),
            kBadPath);
  expect_outside_untouched();
}

// While another writer holds the lock, write and edit wait for it before they look at the
// file, so a change made under the lock is seen and kept.
TEST_F(FolderTools, WriteAndEditWaitForTheFolderWriteLockAndCheckTheFileUnderIt) {
  struct Case {
    const char* name;
    FolderTool tool;
    Json arguments;
  };
  const std::vector<Case> cases = {
      {"write", FolderTool::write, Json{{"path", "notes.md"}, {"content", "ours"}}},
      {"edit", FolderTool::edit, Json{{"path", "notes.md"}, {"old_string", "mine"}, {"new_string", "ours"}}},
  };
  for (const Case& c : cases) {
    write("notes.md", "mine");
    must(FolderTool::read, Json{{"path", "notes.md"}});
    // The kernel thread id, not std::thread::id, is needed because /proc/self/task is indexed by
    // it.
    std::atomic<pid_t> writer_id{0};
    std::atomic<bool> finished{false};
    std::optional<Result<Json>> outcome;
    // Declared before the lock: a failed assertion releases the lock before the join.
    std::jthread writer;
    std::optional<MutexGuard> held;
    {
      // The guard is taken in an inner scope and moved into `held`, so held.reset() below is what
      // releases the lock.
      auto taken = folder_write_lock().lock();
      ASSERT_TRUE(taken.has_value()) << taken.error();
      held.emplace(std::move(*taken));
    }
    writer = std::jthread([&] {
      writer_id = static_cast<pid_t>(::syscall(SYS_gettid));
      outcome = run(c.tool, c.arguments);
      finished = true;
    });
    // The wait ends either when the writer finished, which means it never blocked, or when it
    // sleeps on the folder write lock's futex.
    ASSERT_TRUE(test::eventually(
        [&] { return finished || (writer_id != 0 && sleeps_on(writer_id, folder_write_lock())); }))
        << c.name;
    ASSERT_FALSE(finished) << c.name << " did not wait for the folder write lock";
    // The file changes while the writer is blocked. Once released, the writer checks the file
    // under the lock, sees this change and refuses with kChanged.
    test::write_file(root_ / "notes.md", "theirs");
    held.reset();
    writer.join();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(test::error_of(*outcome), kChanged) << c.name;
    EXPECT_EQ(test::read_file(root_ / "notes.md"), "theirs") << c.name;
    EXPECT_TRUE(temporary_names(root_).empty()) << c.name;
  }
}

// A poisoned lock stays poisoned for the process: the refusals are checked in a child.
TEST_F(FolderTools, APoisonedFolderWriteLockRefusesWriteAndEditAndChangesNothing) {
  write("notes.md", "mine");
  must(FolderTool::read, Json{{"path", "notes.md"}});
  const std::vector<std::pair<FolderTool, Json>> calls = {
      {FolderTool::write, Json{{"path", "new/a.md"}, {"content", "x"}}},
      {FolderTool::write, Json{{"path", "notes.md"}, {"content", "ours"}}},
      {FolderTool::edit, Json{{"path", "notes.md"}, {"old_string", "mine"}, {"new_string", "ours"}}},
  };
  // Runs all three calls and prints each outcome to stderr for the child's log. It is true only if
  // every call failed with kWriteUnavailable, notes.md is unchanged, new/a.md was not made and no
  // temporary file remains.
  const auto all_refused = [&] {
    bool refused = true;
    for (const auto& [tool, arguments] : calls) {
      const Result<Json> outcome = run(tool, arguments);
      const std::string seen = outcome ? "saved " + outcome->dump() : outcome.error();
      std::fprintf(stderr, "%s: %s\n", arguments.dump().c_str(), seen.c_str());
      refused = refused && !outcome && outcome.error() == kWriteUnavailable;
    }
    return refused && test::read_file(root_ / "notes.md") == "mine" && !fs::exists(root_ / "new/a.md") &&
           temporary_names(root_).empty();
  };
  // EXPECT_EXIT runs this block in a child process, so the poisoned lock never reaches the other
  // tests in this process.
  EXPECT_EXIT(
      {
        try {
          // An exception thrown while the guard is alive is what poisons the lock here. The catch
          // lets the child go on with the lock poisoned.
          auto held = folder_write_lock().lock();
          throw 1;
        } catch (int) {
        }
        std::_Exit(all_refused() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarvel
