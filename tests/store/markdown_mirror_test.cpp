// The Markdown mirror over a real account database: where files go and what they hold,
// files that are never overwritten, bad items skipped and retried, and a pass killed
// part-way that the next opening finishes.
#include "store/markdown_mirror.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "auth/account_key.hpp"
#include "common/file_ops.hpp"
#include "common/hashes.hpp"
#include "store/account_database.hpp"
#include "support/command_host_client.hpp"
#include "support/eventually.hpp"
#include "support/process_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/sql_file.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using test::read_file;
using test::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every notice the mirror prints on standard error begins with this prefix, as the tests below
// check.
constexpr const char* kRetry = "本机文件导出未完成，将在下次登录时重试：";
// A canonical UUID, which names its own folder and file instead of being hashed.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// What `run` writes on standard error.
template <class Run>
std::string standard_error_of(Run run) {
  // Each call captures into its own fresh temporary file, so earlier output never leaks in.
  const auto capture = test::make_temp_dir("stderr") / "err.txt";
  // Flushing before and after the swap keeps buffered text on the stream it was meant for.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return test::file_bytes(capture);
}

// Splits on '\n' and drops any text after the last newline, so only complete lines count; an empty
// string gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The names of the plain files in a folder.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  }
  return names;
}

class MarkdownMirror : public ::testing::Test {
 protected:
  MarkdownMirror() {
    // Opening the database creates the schema, which already holds a workspace; that workspace is
    // read back as `workspace_`.
    auto opened = open_account_database(database_, clock_);
    if (!opened) throw std::runtime_error(opened.error());
    connection_ = std::make_shared<AccountConnection>(std::move(*opened));
    workspace_ = test::sql_rows(database_, "SELECT id FROM workspaces").at(0);
  }

  // One pass over `files_` for account "key-1". `ops` defaults to the real file operations; tests
  // pass in failing ones.
  MirrorTally pass(FileOps& ops = system_file_ops()) {
    return run_markdown_mirror(MirrorPass{files_, "key-1"}, *connection_, ops);
  }

  // The values are spliced into the SQL text, so titles and bodies must not contain a single
  // quote. `updated_at` is always 1.
  void add_document(const std::string& id, const std::string& workspace, const std::string& title,
                    const std::string& body, int revision = 1) {
    ASSERT_TRUE(test::exec_sql(database_,
                               "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) "
                               "VALUES('" + id + "','" + workspace + "','note','" + title + "','" + body +
                                   "','draft'," + std::to_string(revision) + ",1)"));
  }

  void add_workspace(const std::string& id) {
    ASSERT_TRUE(test::exec_sql(database_, "INSERT INTO workspaces VALUES('" + id + "','另一个','personal',2)"));
  }

  // `result_sql` goes in unquoted, so a test can pass NULL or a quoted text literal.
  void add_run(const std::string& id, const std::string& workspace, const std::string& status,
               const std::string& input, const std::string& result_sql) {
    ASSERT_TRUE(test::exec_sql(database_,
                               "INSERT INTO agent_runs(id,workspace_id,source_id,title,status,stage,progress,"
                               "created_at,updated_at,result,input) VALUES('" + id + "','" + workspace +
                                   "','s','t','" + status + "','done',100,1,1," + result_sql + ",'" + input + "')"));
  }

  // Drafts and runs of a workspace live under files/accounts/key-1, in the folder
  // `export_dir_name` gives the workspace id.
  fs::path workspace_dir(const std::string& workspace) const {
    return files_ / "accounts" / "key-1" / export_dir_name(workspace);
  }
  fs::path drafts(const std::string& workspace) const { return workspace_dir(workspace) / "drafts"; }

  // Each listed item reads "kind id revision", sorted, so expectations can be written in a fixed
  // order.
  std::vector<std::string> listed() {
    return test::sql_rows(database_, "SELECT kind||' '||id||' '||revision FROM local_file_exports ORDER BY 1");
  }

  ManualClock clock_;
  fs::path database_ = test::make_temp_dir("account") / "workspace.sqlite";
  // Not created beforehand: the pass makes the root itself, one level below an existing folder.
  fs::path files_ = test::make_temp_dir("home") / ".quarvel";
  std::shared_ptr<AccountConnection> connection_;
  std::string workspace_;
};

TEST(ExportNames, SlugsKeepLettersDigitsAndHyphensUpTo24) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello, World! 你好 2024-01", "HelloWorld你好2024-01"},
      {"线性代数: 第1章 (复习)!", "线性代数第1章复习"},
      {"a b\tc_d.e", "abcde"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx"},
      {"字字字字字字字字字字字字字字字字字字字字字字字字字字字字", "字字字字字字字字字字字字字字字字字字字字字字字字"},
      {"①²½Ⅻ２４", "①²½Ⅻ２４"},  // numbers of every kind, full-width digits too
      {"emoji 😀 ok", "emojiok"},
      {"über-straße", "über-straße"},
      {"日本語のテキスト、句読点。", "日本語のテキスト句読点"},
      {"العربية", "العربية"},
      {"!!!", ""},
      {"", ""},
      {std::string("a\xff") + "b", "ab"},  // bytes that are not UTF-8 are left out
  };
  // From the cases: letters of any script, numbers of any kind and hyphens stay; everything else
  // is dropped; the slug keeps at most 24 characters.
  for (const auto& [title, slug] : cases) EXPECT_EQ(export_slug(title), slug) << title;
}

TEST(ExportNames, OnlyLowerCaseHyphenatedUuidsNameTheirOwnFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kUuid, kUuid},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},  // any version
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", sha256_hex("0F8FAD5B-D9CB-469F-A165-70867728950E")},
      {"0f8fad5bd9cb469fa16570867728950e", sha256_hex("0f8fad5bd9cb469fa16570867728950e")},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", sha256_hex("{0f8fad5b-d9cb-469f-a165-70867728950e}")},
      {"../escape", sha256_hex("../escape")},
      {"", sha256_hex("")},
  };
  // Any id that is not the exact lower-case hyphenated form is named by its `sha256_hex`, even the
  // empty string.
  for (const auto& [id, name] : cases) EXPECT_EQ(export_dir_name(id), name) << id;
}

TEST_F(MarkdownMirror, WritesDocumentsAndCompletedRunsWhereTheyBelong) {
  add_workspace("ws-plain");
  // The file name is the slug, the id and "v" plus the revision: here revision 3 gives "-v3.md".
  add_document(kUuid, workspace_, "线性代数: 第1章 (复习)!", "正文\n第二行", 3);
  // The slug of "!!!" is empty, so the name starts with "-"; an empty body leaves just the heading
  // and a blank line.
  add_document("doc-2", "ws-plain", "!!!", "");
  add_run("run-1", "ws-plain", "completed", R"({"text":"问题","mode":"local"})", "'答案'");
  // A running run and a completed run with a NULL result are skipped: they count neither as
  // mirrored nor as failed.
  add_run("run-2", "ws-plain", "running", R"({"text":"还在跑"})", "'半个'");
  add_run("run-3", "ws-plain", "completed", R"({"text":"没有结果"})", "NULL");

  std::string errors;
  MirrorTally tally;
  errors = standard_error_of([&] { tally = pass(); });
  EXPECT_EQ(errors, "");
  // The three items mirrored are the two documents and run-1.
  EXPECT_EQ(tally.mirrored, 3);
  EXPECT_EQ(tally.failed, 0);

  // A draft holds "# " plus the title, a blank line and then the body, with no trailing newline.
  EXPECT_EQ(read_file(drafts(workspace_) / ("线性代数第1章复习-" + std::string(kUuid) + "-v3.md")),
            "# 线性代数: 第1章 (复习)!\n\n正文\n第二行");
  const auto plain = workspace_dir("ws-plain");
  EXPECT_EQ(plain.filename(), sha256_hex("ws-plain"));
  EXPECT_EQ(files_in(plain / "drafts"), std::set<std::string>{"-" + sha256_hex("doc-2") + "-v1.md"});
  EXPECT_EQ(read_file(plain / "drafts" / ("-" + sha256_hex("doc-2") + "-v1.md")), "# !!!\n\n");
  const auto run = plain / "runs" / sha256_hex("run-1");
  EXPECT_EQ(files_in(run), (std::set<std::string>{"input.md", "result.md"}));
  // input.md holds the "text" field of the run's JSON input, and result.md holds the result
  // column.
  EXPECT_EQ(read_file(run / "input.md"), "问题");
  EXPECT_EQ(read_file(run / "result.md"), "答案");
  EXPECT_EQ(std::distance(fs::directory_iterator(plain / "runs"), fs::directory_iterator()), 1)
      << "only completed runs with a result";
  EXPECT_EQ(listed(), (std::vector<std::string>{"draft " + std::string(kUuid) + " 3", "draft doc-2 1", "run run-1 1"}));

  // A steady state writes nothing and lists nothing new.
  EXPECT_EQ(pass().mirrored, 0);
  EXPECT_EQ(listed().size(), 3u);
}

TEST_F(MarkdownMirror, EachRevisionFoundGetsItsOwnFileAndEarlierFilesStay) {
  add_document("doc", workspace_, "计划", "第一版");
  pass();
  // The revision jumps from 1 to 3, so this pass writes only a v3 file and leaves the v1 file as
  // it is.
  ASSERT_TRUE(test::exec_sql(database_, "UPDATE documents SET body='第三版', revision=3 WHERE id='doc'"));
  EXPECT_EQ(pass().mirrored, 1);
  const std::string name = "计划-" + sha256_hex("doc");
  EXPECT_EQ(files_in(drafts(workspace_)), (std::set<std::string>{name + "-v1.md", name + "-v3.md"}));
  EXPECT_EQ(read_file(drafts(workspace_) / (name + "-v1.md")), "# 计划\n\n第一版");
  EXPECT_EQ(read_file(drafts(workspace_) / (name + "-v3.md")), "# 计划\n\n第三版");
}

TEST_F(MarkdownMirror, AFileAlreadyAtTheTargetIsKeptAsItIsAndTheItemListed) {
  add_document("doc", workspace_, "笔记", "数据库里的内容");
  fs::create_directories(drafts(workspace_));
  const auto target = drafts(workspace_) / ("笔记-" + sha256_hex("doc") + "-v1.md");
  // A file the user put at the target path is kept and the item is listed, so the pass counts it
  // as mirrored.
  write_file(target, "用户自己的文件");
  EXPECT_EQ(pass().mirrored, 1);
  EXPECT_EQ(read_file(target), "用户自己的文件");
  EXPECT_EQ(listed(), std::vector<std::string>{"draft doc 1"});
}

TEST_F(MarkdownMirror, ABadItemIsReportedAndLeftForTheNextPassWhileTheRestIsMirrored) {
  add_workspace("ws-file");
  add_workspace("ws-link");
  add_document("good-1", workspace_, "第一篇", "好");
  // The title is stored as a blob, so reading it as text fails; this row is one of the five
  // failures.
  ASSERT_TRUE(test::exec_sql(database_,
                             "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) "
                             "VALUES('blob-title','" + workspace_ + "','note',x'e4bda0','正文','draft',1,1)"));
  add_document("dir-target", workspace_, "被占用", "正文");
  add_document("in-file", "ws-file", "层级是文件", "正文");
  add_document("in-link", "ws-link", "层级是链接", "正文");
  add_document("good-2", workspace_, "第二篇", "也好");
  add_run("run-no-text", workspace_, "completed", R"({"mode":"local"})", "'结果'");
  add_run("run-good", workspace_, "completed", R"({"text":"问"})", "'答'");

  const auto taken_target = drafts(workspace_) / ("被占用-" + sha256_hex("dir-target") + "-v1.md");
  // A folder sits at dir-target's file path, so that file cannot be placed.
  fs::create_directories(taken_target);
  fs::create_directories(workspace_dir("ws-file").parent_path());
  // A file where the ws-file workspace folder should be.
  write_file(workspace_dir("ws-file"), "a file where a folder should be");
  const auto elsewhere = test::make_temp_dir("elsewhere");
  fs::create_directories(workspace_dir("ws-link"));
  // ws-link's drafts level is a link to a folder elsewhere; nothing may be written through it.
  fs::create_directory_symlink(elsewhere, workspace_dir("ws-link") / "drafts");

  MirrorTally tally;
  const auto errors = lines_of(standard_error_of([&] { tally = pass(); }));
  // Mirrored are good-1, good-2 and run-good. Failed are the five items in `expected`, and the
  // pass still runs to its end.
  EXPECT_EQ(tally.mirrored, 3);
  EXPECT_EQ(tally.failed, 5);
  EXPECT_FALSE(tally.ended_early);
  EXPECT_EQ(listed(), (std::vector<std::string>{"draft good-1 1", "draft good-2 1", "run run-good 1"}));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through a link";

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"blob-title", "Invalid column type Blob at index: 0, name: title"},
      {"dir-target", "本机文件位置已被占用"},
      {"in-file", "本机工作目录已被其他文件占用"},
      {"in-link", "本机工作目录已被其他文件占用"},
      {"run-no-text", "Invalid column type Null at index: 0, name: json_extract(input,'$.text')"},
  };
  std::string all;
  for (const auto& line : errors) all += line + "\n";
  ASSERT_EQ(errors.size(), expected.size()) << all;
  for (const auto& [id, text] : expected) {
    // Each notice is the retry prefix, the reason and a full-width parenthesis, and it names the
    // item by the `sha256_hex` of its id.
    const std::string line_start = std::string(kRetry) + text + "（";
    const bool found = std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
      return line.starts_with(line_start) && line.find(sha256_hex(id)) != std::string::npos;
    });
    EXPECT_TRUE(found) << id << ": " << text;
  }

  // Once mended, the next pass takes them up.
  ASSERT_TRUE(test::exec_sql(database_, "UPDATE documents SET title='修好了' WHERE id='blob-title'"));
  fs::remove(taken_target);
  fs::remove(workspace_dir("ws-file"));
  tally = pass();
  EXPECT_EQ(tally.mirrored, 3);
  EXPECT_EQ(tally.failed, 2);
  EXPECT_EQ(read_file(drafts(workspace_) / ("修好了-" + sha256_hex("blob-title") + "-v1.md")), "# 修好了\n\n正文");
}

TEST_F(MarkdownMirror, AnAccountFolderThatCannotBeMadeEndsThePassWithOneLine) {
  for (int i = 0; i < 3; ++i) add_document("doc-" + std::to_string(i), workspace_, "标题", "正文");
  const auto account_level = files_ / "accounts" / "key-1";
  fs::create_directories(account_level.parent_path());
  // With a file at the account level, no item can be placed: the pass ends early with a single
  // notice and lists nothing.
  write_file(account_level, "a file where the account's folder should be");
  MirrorTally tally;
  const auto errors = standard_error_of([&] { tally = pass(); });
  EXPECT_TRUE(tally.ended_early);
  EXPECT_EQ(errors, std::string(kRetry) + "本机工作目录已被其他文件占用\n");
  EXPECT_EQ(listed(), std::vector<std::string>{});

  // The parent of this root does not exist. The pass makes only the root itself, so it fails with
  // a mkdir error.
  const auto orphan = test::make_temp_dir("gone") / "missing" / ".quarvel";
  const auto missing = standard_error_of(
      [&] { tally = run_markdown_mirror(MirrorPass{orphan, "key-1"}, *connection_, system_file_ops()); });
  EXPECT_TRUE(tally.ended_early);
  EXPECT_EQ(lines_of(missing).size(), 1u) << missing;
  EXPECT_TRUE(missing.starts_with(std::string(kRetry) + "mkdir ")) << "a missing parent of the root is an error";
}

// Fails the writes of new files whose name holds `marker`.
class FailingWrite final : public FileOps {
 public:
  explicit FailingWrite(std::string marker) : marker_(std::move(marker)) {}
  Result<std::size_t> write_some(int fd, std::string_view bytes, const std::string& path) override {
    // The check is on the path written to, so a staged temporary name that holds the marker fails
    // too.
    if (path.find(marker_) != std::string::npos) return fail("write " + path + ": No space left on device");
    return FileOps::write_some(fd, bytes, path);
  }

 private:
  std::string marker_;
};

// Fails the flush of the whole file system.
class FailingFlush final : public FileOps {
 public:
  // Every flush fails, whatever the path.
  Status sync_file_system(int, const std::string& path) override { return fail("syncfs " + path + ": Input/output error"); }
};

TEST_F(MarkdownMirror, AFileThatCannotBeWrittenLeavesNothingBehindAndIsRetried) {
  add_document("doc-a", workspace_, "甲", "一");
  add_document("doc-b", workspace_, "乙", "二");
  FailingWrite failing("乙");
  MirrorTally tally;
  const auto errors = standard_error_of([&] { tally = pass(failing); });
  EXPECT_EQ(tally.mirrored, 1);
  EXPECT_TRUE(errors.starts_with(kRetry)) << errors;
  EXPECT_EQ(files_in(drafts(workspace_)), std::set<std::string>{"甲-" + sha256_hex("doc-a") + "-v1.md"})
      << "no target and no temporary file is left";
  EXPECT_EQ(pass().mirrored, 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"draft doc-a 1", "draft doc-b 1"}));
}

TEST_F(MarkdownMirror, ABatchThatCannotBeFlushedGetsNoNamesAndIsRetried) {
  add_document("doc-a", workspace_, "甲", "一");
  add_document("doc-b", workspace_, "乙", "二");
  FailingFlush failing;
  MirrorTally tally;
  const auto errors = standard_error_of([&] { tally = pass(failing); });
  // One failed flush fails the whole batch: neither document is mirrored, and the single notice
  // names `files_`.
  EXPECT_EQ(tally.mirrored, 0);
  EXPECT_EQ(tally.failed, 2);
  EXPECT_EQ(errors, std::string(kRetry) + "syncfs " + files_.string() + ": Input/output error\n");
  EXPECT_TRUE(fs::is_empty(drafts(workspace_))) << "no file and no temporary file";
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(pass().mirrored, 2);
}

// Fails the fsync of folders, which is what makes new names durable.
class FailingFolderSync final : public FileOps {
 public:
  Status sync(int fd, const std::string& path) override {
    // Only folders fail, so file contents reach the disk but new names inside folders are never
    // made durable.
    if (fs::is_directory(path)) return fail("fsync " + path + ": Input/output error");
    return FileOps::sync(fd, path);
  }
};

TEST_F(MarkdownMirror, AnItemIsListedOnlyOnceItsNameIsDurable) {
  add_document("doc", workspace_, "甲", "一");
  FailingFolderSync failing;
  MirrorTally tally;
  const auto errors = standard_error_of([&] { tally = pass(failing); });
  // The file was written, but the item is not listed because its name is not durable.
  EXPECT_EQ(tally.mirrored, 0);
  EXPECT_TRUE(errors.starts_with(std::string(kRetry) + "fsync ")) << errors;
  EXPECT_EQ(listed(), std::vector<std::string>{}) << "a crash could still lose the name";
  EXPECT_EQ(pass().mirrored, 1) << "the file already there is kept and the item listed";
  EXPECT_EQ(read_file(drafts(workspace_) / ("甲-" + sha256_hex("doc") + "-v1.md")), "# 甲\n\n一");
}

TEST_F(MarkdownMirror, APassKilledPartWayIsFinishedByTheNextOpeningWithoutRewritingAFile) {
  // The account as the command host will open it: same profile, service base and user.
  const auto profile = test::make_temp_dir("profile");
  // The command host started below reads its profile folder from this variable.
  test::ScopedEnv profile_env("QUARVEL_PROFILE_DIR", profile.string());
  // The same key the host gets for user "u1" at this service base, so the sign-in opens this very
  // folder.
  const std::string key = account_key("http://127.0.0.1:9/", "u1");
  const auto folder = profile / "accounts" / key;
  fs::create_directories(folder);
  const auto database = folder / "workspace.sqlite";
  {
    // Opening creates the schema and its workspace; the connection then closes so the child
    // process and the host can open the file.
    auto opened = open_account_database(database, clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  const std::string workspace = test::sql_rows(database, "SELECT id FROM workspaces").at(0);
  constexpr int kDocuments = 700;
  std::string sql = "BEGIN;";
  for (int i = 0; i < kDocuments; ++i) {
    sql += "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) VALUES('doc-" +
           std::to_string(i) + "','" + workspace + "','note','标题" + std::to_string(i) + "','正文 " +
           std::to_string(i) + "','draft',1,1);";
  }
  ASSERT_TRUE(test::exec_sql(database, sql + "COMMIT;"));
  const auto files = profile / "files";
  const auto folder_of_drafts = files / "accounts" / key / export_dir_name(workspace) / "drafts";

  // Stopped dead before naming its 600th file: two batches are listed, the third is
  // flushed and part-way through getting its names.
  std::optional<test::ChildProcess> pass(
      std::in_place, QUARVEL_MIRROR_PASS_EXE,
      std::vector<std::string>{database.string(), files.string(), key, "600"});
  // The child, asked to stop before its 600th file, prints "paused" and waits there.
  ASSERT_EQ(pass->read_line(60s), std::optional<std::string>("paused"));
  EXPECT_EQ(test::sql_rows(database, "SELECT count(*) FROM local_file_exports"), std::vector<std::string>{"512"});
  // Destroying the child process kills it at once, as the comment on the pass above says.
  pass.reset();  // SIGKILL

  // The third batch's files that were staged but never named stay behind.
  auto leftovers = [&] {
    std::size_t count = 0;
    // Staged files are the ones whose names begin with "." and contain ".md.tmp-".
    for (const auto& name : files_in(folder_of_drafts)) count += name.starts_with(".") && name.find(".md.tmp-") != std::string::npos;
    return count;
  };
  EXPECT_GT(leftovers(), 0u);

  // Inode numbers of the finished files, so a file that is rewritten or replaced later can be
  // detected.
  std::map<std::string, ino_t> before;
  for (const auto& name : files_in(folder_of_drafts)) {
    if (!name.ends_with(".md")) continue;
    struct stat info {};
    ASSERT_EQ(::lstat((folder_of_drafts / name).c_str(), &info), 0);
    before[name] = info.st_ino;
  }
  // Stopped before its 600th file, the child had named 599 files.
  EXPECT_EQ(before.size(), 599u);

  // The next opening is a sign-in of the same user.
  test::CommandHostClient host;
  // Signing in opens the account, and the opening runs the pass that finishes the export.
  auto status = host.answer(host.host("sign_in", Json{{"userId", "u1"}}));
  ASSERT_TRUE(status && status->contains("ok")) << status.value_or(Json());
  // Waits up to 60 seconds until all 700 documents are listed.
  EXPECT_TRUE(test::eventually(
      [&] {
        return test::sql_rows(database, "SELECT count(*) FROM local_file_exports") ==
               std::vector<std::string>{std::to_string(kDocuments)};
      },
      60s));
  EXPECT_EQ(host.close_and_wait(), 0);

  int mirrored = 0;
  for (const auto& name : files_in(folder_of_drafts)) {
    if (!name.ends_with(".md")) continue;
    ++mirrored;
    // The title "标题N" has no hyphen, so the first '-' ends the slug; the number is what lies
    // between the title prefix and that hyphen.
    const auto at = name.find('-');
    const std::string number = name.substr(std::string("标题").size(), at - std::string("标题").size());
    EXPECT_EQ(name, "标题" + number + "-" + sha256_hex("doc-" + number) + "-v1.md");
    EXPECT_EQ(read_file(folder_of_drafts / name), "# 标题" + number + "\n\n正文 " + number);
    if (auto kept = before.find(name); kept != before.end()) {
      struct stat info {};
      ASSERT_EQ(::lstat((folder_of_drafts / name).c_str(), &info), 0);
      // An unchanged inode shows the file named before the kill was neither rewritten nor
      // replaced.
      EXPECT_EQ(info.st_ino, kept->second) << name << " was written again";
    }
  }
  EXPECT_EQ(mirrored, kDocuments);
  EXPECT_EQ(leftovers(), 0u) << "the next pass removes what the killed one had staged";
}

// A pass removes what a pass killed part-way left staged beside its targets, and nothing
// else: only regular files named exactly as the mirror stages them, never through a link.
TEST_F(MarkdownMirror, APassRemovesOnlyTheStagedFilesAnEarlierPassLeft) {
  add_document("doc", workspace_, "计划", "正文");
  add_run("run-1", workspace_, "completed", R"({"text":"问"})", "'答'");
  const fs::path folder = drafts(workspace_);
  const fs::path run_folder = workspace_dir(workspace_) / "runs" / export_dir_name("run-1");
  fs::create_directories(folder);
  fs::create_directories(run_folder);
  const auto outside = test::make_temp_dir("outside");
  write_file(outside / "kept.md", "不在镜像里");

  // From the cases: a staged name is a dot, a non-empty name ending in ".md", ".tmp-" and exactly
  // six letters or digits. Only such regular files are removed.
  const std::vector<std::pair<fs::path, bool>> entries = {
      {folder / ".计划-abc-v1.md.tmp-Ab3xZ9", true},
      {folder / ".-x-v2.md.tmp-000000", true},
      {run_folder / ".result.md.tmp-q1W2e3", true},
      {folder / "计划-abc-v1.md.tmp-Ab3xZ9", false},  // no leading dot
      {folder / ".计划.md.tmp-Ab3x", false},           // five-character tail
      {folder / ".计划.md.tmp-Ab3xZ9x", false},        // seven
      {folder / ".计划.md.tmp-Ab3-Z9", false},         // not a letter or digit
      {folder / ".计划.txt.tmp-Ab3xZ9", false},
      {folder / ".md.tmp-Ab3xZ9", false},  // no name before ".md"
      {folder / "notes.md", false},
  };
  for (const auto& [path, _] : entries) write_file(path, "staged");
  // A link with a staged name that points outside: it must be left alone, together with its
  // target.
  const fs::path link = folder / ".link.md.tmp-Ab3xZ9";
  fs::create_symlink(outside / "kept.md", link);
  // A folder with a staged name is not a regular file, so neither it nor its contents are removed.
  const fs::path directory = folder / ".dir.md.tmp-Ab3xZ9";
  fs::create_directory(directory);
  write_file(directory / "inside.md", "用户的");

  // The two items mirrored are the document and the run; the staged files are removed in the same
  // pass.
  EXPECT_EQ(pass().mirrored, 2);
  for (const auto& [path, removed] : entries) EXPECT_EQ(fs::exists(path), !removed) << path;
  EXPECT_TRUE(fs::is_symlink(link)) << "a link is left alone";
  EXPECT_EQ(read_file(outside / "kept.md"), "不在镜像里");
  EXPECT_EQ(read_file(directory / "inside.md"), "用户的");
  EXPECT_EQ(read_file(folder / ("计划-" + sha256_hex("doc") + "-v1.md")), "# 计划\n\n正文");
}

}  // namespace
}  // namespace quarvel
