// The project commands as the page calls them: the headless command host with a signed-in
// session, the account service stand-in confirming workspace membership, the scripted
// folder dialog, real folders, and the account's database file, where a second connection
// plays the agent that runs turns and opens the chats' projects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_folder/folder_fixture.hpp"
#include "local_agent_folder/project_folders.hpp"
#include "local_agent_folder/project_resolution.hpp"
#include "local_agent_store/turns.hpp"
#include "support/error_of.hpp"
#include "support/process_runner.hpp"
#include "support/signed_in_host.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDialogTitle = "添加本机工作区，供此空间的本机对话读写";
constexpr const char* kMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
constexpr const char* kNotUtf8Path = "文件夹路径无法保存，请选择其他位置";
constexpr const char* kFixed = "对话开始后，工作区已固定。";
constexpr const char* kRemoved = "这个工作区已移除，请重新选择。";
constexpr const char* kChatMissing = "本机对话不存在";
constexpr const char* kSignInRequired = "AUTH_REQUIRED: 请先登录Quarvel";

// A system program by name: from PATH, else from the folders root's own programs are in.
std::optional<fs::path> system_program(std::string_view name) {
  std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) folders = std::string(path) + ":" + folders;
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Loop devices attached and folders mounted by a test: everything is unmounted and detached
// when the object goes, whatever the test did.
class LoopMounts {
 public:
  // Why loop mounts cannot be made on this machine, or none.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "attaching loop devices needs root";
    for (const char* program : {"losetup", "mkfs.ext4", "mount", "umount"}) {
      if (!system_program(program)) return std::string("no ") + program;
    }
    const auto free = test::run_process(*system_program("losetup"), {"-f"}, "");
    if (free.exit_code != 0) return "no free loop device: " + free.err;
    return std::nullopt;
  }

  LoopMounts() = default;
  ~LoopMounts() { release(); }
  LoopMounts(const LoopMounts&) = delete;
  LoopMounts& operator=(const LoopMounts&) = delete;

  // A new ext4 file system of 8 MiB in the file `image`, holding what `content` holds.
  void make_ext4(const fs::path& image, const fs::path& content) {
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, 8u << 20);
    run("mkfs.ext4", {"-q", "-F", "-d", content.string(), image.string()});
  }
  // The image on a free loop device; the device's name.
  std::string attach(const fs::path& image) {
    std::string device = run("losetup", {"-f", "--show", image.string()}).out;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    attached_.push_back(device);
    return device;
  }
  // The image on the given loop device, once that is free: a detached device may stay busy
  // for a moment while something that still holds it (udev's probe) lets go, or a test
  // running beside this one may have taken it meanwhile for the second or so it runs.
  void attach_at(const std::string& device, const fs::path& image) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto done = test::run_process(*system_program("losetup"), {device, image.string()}, "");
      if (done.exit_code == 0) break;
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("losetup " + device + " failed: " + done.err);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    attached_.push_back(device);
  }
  void detach(const std::string& device) {
    run("losetup", {"-d", device});
    std::erase(attached_, device);
  }
  void mount(const std::string& device, const fs::path& at) {
    fs::create_directories(at);
    run("mount", {device, at.string()});
    mounted_.push_back(at);
  }
  // A bind mount of a folder at `at` (created).
  void bind(const fs::path& folder, const fs::path& at) {
    fs::create_directories(at);
    run("mount", {"--bind", folder.string(), at.string()});
    mounted_.push_back(at);
  }
  void unmount(const fs::path& at) {
    run("umount", {at.string()});
    for (auto point = mounted_.rbegin(); point != mounted_.rend(); ++point) {
      if (*point == at) {
        mounted_.erase(std::next(point).base());
        break;
      }
    }
  }

  static dev_t device_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no " + path.string());
    return info.st_dev;
  }

 private:
  test::ProcessResult run(const char* program, const std::vector<std::string>& args) {
    auto done = test::run_process(*system_program(program), args, "");
    if (done.exit_code != 0) throw std::runtime_error(std::string(program) + " failed: " + done.err);
    return done;
  }

  void release() {
    for (auto point = mounted_.rbegin(); point != mounted_.rend(); ++point) {
      if (test::run_process(*system_program("umount"), {point->string()}, "").exit_code != 0) {
        test::run_process(*system_program("umount"), {"-l", point->string()}, "");
      }
    }
    mounted_.clear();
    for (const std::string& device : attached_) test::run_process(*system_program("losetup"), {"-d", device}, "");
    attached_.clear();
  }

  std::vector<fs::path> mounted_;      // in the order mounted
  std::vector<std::string> attached_;  // loop devices
};

// Two block copies of one small ext4 file system, as dd or a snapshot makes them: an image
// written once, copied byte for byte, each copy on a loop device of its own and mounted
// below `base` ("original" and "copy"). Each holds the folder "work" with a file "which.txt"
// saying which copy it is.
class BlockCopies {
 public:
  explicit BlockCopies(const fs::path& base) : base_(base) {
    fs::create_directories(base_ / "content" / "work");
    const fs::path image = base_ / "original.img";
    const fs::path copy_image = base_ / "copy.img";
    loops_.make_ext4(image, base_ / "content");
    fs::copy_file(image, copy_image);
    loops_.mount(loops_.attach(image), original());
    loops_.mount(loops_.attach(copy_image), copy());
    test::write_file(original() / "work" / "which.txt", "original");
    test::write_file(copy() / "work" / "which.txt", "copy");
  }

  fs::path original() const { return base_ / "original"; }
  fs::path copy() const { return base_ / "copy"; }

  // Mounts the copy's image again through another loop device, at the same place: its device
  // number changes, as a reboot may change it.
  void renumber_copy() {
    const dev_t before = LoopMounts::device_of(copy());
    const std::string device = loops_.attach(base_ / "copy.img");
    loops_.unmount(copy());
    loops_.mount(device, copy());
    if (LoopMounts::device_of(copy()) == before) throw std::runtime_error("the copy kept its device number");
  }
  // Replaces the copy by a bind mount of the original's root: the copy's path now reaches the
  // original.
  void bind_original_at_copy() {
    loops_.unmount(copy());
    loops_.bind(original(), copy());
  }
  // A bind mount of a folder at `at` (created).
  void bind(const fs::path& folder, const fs::path& at) { loops_.bind(folder, at); }

 private:
  fs::path base_;
  LoopMounts loops_;
};

// Two small ext4 file systems made one after the other, so each has an id of its own, with
// the same folders, so their inodes are the same: "work", with a file "which.txt" naming
// the disk. As two USB sticks taking turns in one slot, each is mounted through one loop
// device (the same device number), "first" below `base` at "first", "second" at "second".
class DisksInOneSlot {
 public:
  explicit DisksInOneSlot(const fs::path& base) : base_(base) {
    fs::create_directories(base_ / "content" / "work");
    for (const char* disk : {"first", "second"}) {
      test::write_file(base_ / "content" / "work" / "which.txt", disk);
      loops_.make_ext4(base_ / (std::string(disk) + ".img"), base_ / "content");
    }
  }

  fs::path first() const { return base_ / "first"; }
  fs::path second() const { return base_ / "second"; }

  void insert_first() { insert("first"); }
  void insert_second() { insert("second"); }
  // Unmounts the disk in the slot and frees the slot: its mount point stays, empty.
  void eject() {
    loops_.unmount(base_ / in_slot_);
    loops_.detach(slot_);
    in_slot_.clear();
  }

 private:
  void insert(const std::string& disk) {
    const fs::path image = base_ / (disk + ".img");
    if (slot_.empty()) {
      slot_ = loops_.attach(image);
    } else {
      loops_.attach_at(slot_, image);
    }
    loops_.mount(slot_, base_ / disk);
    in_slot_ = disk;
  }

  fs::path base_;
  LoopMounts loops_;
  std::string slot_;     // the loop device, once a disk was inserted
  std::string in_slot_;  // the disk in it now
};

class ProjectCommandsHost : public test::SignedInHost {
 protected:
  ~ProjectCommandsHost() override { agent_.reset(); }

  Json args(Json more = Json::object(), const std::string& workspace = "w1") {
    more["accessId"] = access_id_;
    more["workspaceId"] = workspace;
    return more;
  }

  void answer_dialog(const Json& answer, bool hold = false) { SignedInHost::answer_dialog("pick_folder", answer, hold); }
  // Picks `choice` in the folder dialog and adds it: the whole answer line.
  Json add(const Json& choice, const std::string& workspace = "w1") {
    answer_dialog(choice);
    return run("local_agent_add_project", args(Json::object(), workspace));
  }
  Json list(const std::string& workspace = "w1") { return ok("local_agent_list_projects", args(Json::object(), workspace)); }

  std::string create_chat() { return ok("local_agent_create_chat", args())["id"]; }
  std::int64_t revision(const std::string& chat) {
    for (const Json& summary : ok("local_agent_list_chats", args())) {
      if (summary["id"] == chat) return summary["revision"];
    }
    return -1;
  }

  // A connection of its own to the account's database file, as the agent's run would use.
  AccountConnection& agent() {
    if (!agent_) {
      const fs::path file = account_dir() / "workspace.sqlite";
      auto db = SqliteDb::open(file);
      if (!db || !db->exec("PRAGMA busy_timeout=3000; PRAGMA foreign_keys=ON;")) {
        throw std::runtime_error("cannot open " + file.string());
      }
      agent_ = std::make_unique<AccountConnection>(std::move(*db));
    }
    return *agent_;
  }
  void agent_sql(const std::string& sql) {
    auto db = agent().lock();
    ASSERT_TRUE(db.has_value());
    auto done = (*db)->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  std::int64_t project_rows() {
    auto db = agent().lock();
    if (!db) throw std::runtime_error(db.error());
    auto query = (*db)->prepare("SELECT COUNT(*) FROM local_agent_projects");
    if (!query || !query->step()) throw std::runtime_error("count failed");
    return query->column_int64(0).value_or(-1);
  }
  std::vector<std::string> project_identities() {
    auto db = agent().lock();
    if (!db) throw std::runtime_error(db.error());
    auto query = (*db)->prepare("SELECT identity FROM local_agent_projects ORDER BY identity");
    if (!query) throw std::runtime_error(query.error());
    std::vector<std::string> out;
    for (;;) {
      auto row = query->step();
      if (!row) throw std::runtime_error(row.error());
      if (!*row) return out;
      out.push_back(query->column_text(0).value_or("(none)"));
    }
  }
  // Opens the chat's only project as a turn's tool would.
  Result<OpenedProject> open_project_of(const std::string& chat) {
    auto scope = chat_project_scope(agent(), "w1", chat);
    if (!scope) return fail(scope.error());
    if (!*scope) return fail("no scope");
    auto locked = (*scope)->lock();
    if (!locked) return fail(locked.error());
    return open_chat_project((*locked)->projects, agent(), "w1", Json::object());
  }
  // What "which.txt" in the chat's project folder says, or why it could not be opened.
  std::string which(const std::string& chat) {
    auto opened = open_project_of(chat);
    if (!opened) return opened.error();
    return read_text_in_folder(opened->folder.root.get(), "which.txt", 100).value_or("(unreadable)");
  }
  // The project's row as stored: label, path and identity; none when there is no such row.
  std::optional<std::vector<std::string>> stored_project(const std::string& id) {
    auto db = agent().lock();
    if (!db) throw std::runtime_error(db.error());
    auto query = (*db)->prepare("SELECT label,path,identity FROM local_agent_projects WHERE id=?1", {id});
    if (!query) throw std::runtime_error(query.error());
    auto row = query->step();
    if (!row) throw std::runtime_error(row.error());
    if (!*row) return std::nullopt;
    std::vector<std::string> texts;
    for (int column = 0; column < 3; ++column) texts.push_back(query->column_text(column).value_or("(none)"));
    return texts;
  }

  std::unique_ptr<AccountConnection> agent_;
  fs::path base_ = fs::canonical(test::make_temp_dir("folders"));
};

TEST_F(ProjectCommandsHost, AddsListsAndRemovesProjects) {
  EXPECT_EQ(list(), Json::array());
  fs::create_directories(base_ / "课程" / "物理");
  fs::create_directories(base_ / "b" / "notes");
  fs::create_directories(base_ / "a" / "Notes");

  const Json physics = add((base_ / "课程" / "物理").string());
  ASSERT_TRUE(physics.contains("ok")) << physics;
  EXPECT_TRUE(is_canonical_uuid_v4(physics["ok"]["id"].get<std::string>())) << physics;
  EXPECT_EQ(physics["ok"], (Json{{"id", physics["ok"]["id"]}, {"label", "物理"}, {"parent", "课程"}}));
  const Json shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["kind"], "pick_folder");
  EXPECT_EQ(shown[0]["title"], kDialogTitle);

  const Json lower = add("file://" + (base_ / "b" / "notes").string())["ok"];
  const Json upper = add((base_ / "a" / "Notes").string())["ok"];
  // Same labels but for ASCII case: ordered by label without case, then by path.
  EXPECT_EQ(list(), (Json{upper, lower, physics["ok"]}));
  EXPECT_EQ(list("w2"), Json::array()) << "projects belong to one workspace";

  ASSERT_TRUE(add((base_ / "课程" / "物理").string(), "w2").contains("ok"));
  EXPECT_EQ(ok("local_agent_remove_project", args(Json{{"projectId", lower["id"]}})), nullptr);
  EXPECT_EQ(ok("local_agent_remove_project", args(Json{{"projectId", "no-such-project"}})), nullptr);
  EXPECT_EQ(list(), (Json{upper, physics["ok"]}));
  EXPECT_EQ(list("w2").size(), 1u);
}

TEST_F(ProjectCommandsHost, TheSameFolderAddedAgainKeepsItsIdWhateverPathPicksIt) {
  fs::create_directories(base_ / "work");
  fs::create_directory_symlink(base_ / "work", base_ / "shortcut");
  const std::string id = add((base_ / "work").string())["ok"]["id"];
  EXPECT_EQ(add((base_ / "shortcut").string())["ok"]["id"], id);
  EXPECT_EQ(add("file://" + (base_ / "shortcut").string() + "/")["ok"]["id"], id);
  // Moved, the folder is still the same project: its path and label follow.
  fs::rename(base_ / "work", base_ / "renamed");
  const Json moved = add((base_ / "renamed").string())["ok"];
  EXPECT_EQ(moved["id"], id);
  EXPECT_EQ(moved["label"], "renamed");
  EXPECT_EQ(list().size(), 1u);
}

// A row stored before identities took the file system's id holds the device number: adding
// its folder again finds that project, rather than making a second one, and stores it anew.
TEST_F(ProjectCommandsHost, AProjectStoredWithItsDeviceNumberIsFoundWhenAddedAgain) {
  fs::create_directories(base_ / "work");
  const auto renewed = test::file_system_identity(base_ / "work");
  if (!renewed) GTEST_SKIP() << "the file system of " << base_ << " reports no id";
  const std::string id = add((base_ / "work").string())["ok"]["id"];
  EXPECT_EQ(project_identities(), std::vector<std::string>{*renewed});
  agent_sql("UPDATE local_agent_projects SET identity='" + test::device_identity(base_ / "work") + "'");

  EXPECT_EQ(add((base_ / "work").string())["ok"]["id"], id);
  EXPECT_EQ(project_identities(), std::vector<std::string>{*renewed});
  EXPECT_EQ(list().size(), 1u);
}

// A block copy of a file system has the file system's id and inodes. Two such folders there
// at once are two projects, each opening its own folder; adding either again finds its own.
TEST_F(ProjectCommandsHost, TwoBlockCopiesOfAFileSystemAreTwoProjects) {
  if (auto reason = LoopMounts::unavailable()) GTEST_SKIP() << *reason;
  BlockCopies copies(base_);
  const std::string original = add((copies.original() / "work").string())["ok"]["id"];
  const Json copy = add((copies.copy() / "work").string())["ok"];
  ASSERT_TRUE(copy.contains("id")) << copy;
  EXPECT_NE(copy["id"], original);
  EXPECT_EQ(copy, (Json{{"id", copy["id"]}, {"label", "work"}, {"parent", "copy"}}));
  EXPECT_EQ(list(), (Json{copy, Json{{"id", original}, {"label", "work"}, {"parent", "original"}}}))
      << "ordered by path: the copy's comes first";
  EXPECT_EQ(add((copies.original() / "work").string())["ok"]["id"], original);
  EXPECT_EQ(add((copies.copy() / "work").string())["ok"]["id"], copy["id"]);
  EXPECT_EQ(project_rows(), 2);

  // Each project's chats read and write their own copy.
  const std::string on_original = create_chat();
  const std::string on_copy = create_chat();
  ok("local_agent_select_project", args(Json{{"chatId", on_original}, {"projectId", original}}));
  ok("local_agent_select_project", args(Json{{"chatId", on_copy}, {"projectId", copy["id"]}}));
  EXPECT_EQ(which(on_original), "original");
  EXPECT_EQ(which(on_copy), "copy");
  EXPECT_EQ(open_project_of(on_original).value_or(OpenedProject{}).path, (copies.original() / "work").string());
  EXPECT_EQ(open_project_of(on_copy).value_or(OpenedProject{}).path, (copies.copy() / "work").string());

  // A reboot may number the devices anew: both stay as they are.
  copies.renumber_copy();
  EXPECT_EQ(which(on_original), "original");
  EXPECT_EQ(which(on_copy), "copy");
  EXPECT_EQ(add((copies.copy() / "work").string())["ok"]["id"], copy["id"]);
  EXPECT_EQ(add((copies.original() / "work").string())["ok"]["id"], original);
  EXPECT_EQ(project_rows(), 2);

  // The copy gone, its path reaching the original: the copy's project does not take it.
  copies.bind_original_at_copy();
  EXPECT_EQ(which(on_copy), kMoved);
  EXPECT_EQ(which(on_original), "original");
}

// The same folder reached through a bind mount is the same project, also when a copy of its
// file system is there too; the project's path becomes the path of the latest add.
TEST_F(ProjectCommandsHost, AFolderReachedThroughABindMountIsTheSameProject) {
  if (auto reason = LoopMounts::unavailable()) GTEST_SKIP() << *reason;
  BlockCopies copies(base_);
  const std::string original = add((copies.original() / "work").string())["ok"]["id"];
  const std::string copy = add((copies.copy() / "work").string())["ok"]["id"];
  copies.bind(copies.original() / "work", base_ / "bound-original");
  copies.bind(copies.copy() / "work", base_ / "bound-copy");
  EXPECT_EQ(add((base_ / "bound-original").string())["ok"]["label"], "bound-original");
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(add((base_ / "bound-copy").string())["ok"]["id"], copy);
  EXPECT_EQ(add((base_ / "bound-original").string())["ok"]["id"], original);
  EXPECT_EQ(project_rows(), 2);
}

// A folder whose project's path no longer holds it keeps its project, beside a copy of its
// file system too, and also when its device was numbered anew meanwhile.
TEST_F(ProjectCommandsHost, AMovedFolderKeepsItsProjectBesideACopyOfItsFileSystem) {
  if (auto reason = LoopMounts::unavailable()) GTEST_SKIP() << *reason;
  BlockCopies copies(base_);
  const std::string original = add((copies.original() / "work").string())["ok"]["id"];
  const std::string copy = add((copies.copy() / "work").string())["ok"]["id"];
  fs::rename(copies.original() / "work", copies.original() / "renamed");
  EXPECT_EQ(add((copies.original() / "renamed").string())["ok"]["id"], original);
  fs::rename(copies.copy() / "work", copies.copy() / "moved");
  copies.renumber_copy();
  const Json moved = add((copies.copy() / "moved").string())["ok"];
  EXPECT_EQ(moved["id"], copy);
  EXPECT_EQ(moved["label"], "moved");
  EXPECT_EQ(project_rows(), 2);
}

// A row stored before identities took the file system's id holds "<device number>:<inode>",
// which another disk in the same slot may report too. Such a disk's folder, added from its
// own path, is a new project: the row keeps its id, path and chats, and opens its own folder
// again once that is back in the slot, at its path.
TEST_F(ProjectCommandsHost, AnotherDiskInTheSlotOfAProjectStoredWithItsDeviceNumberIsANewProject) {
  if (auto reason = LoopMounts::unavailable()) GTEST_SKIP() << *reason;
  DisksInOneSlot disks(base_);
  disks.insert_first();
  const fs::path first = disks.first() / "work";
  const fs::path second = disks.second() / "work";
  const std::string earlier = test::device_identity(first);
  const auto first_identity = test::file_system_identity(first);
  ASSERT_TRUE(first_identity.has_value()) << "ext4 reports its id";
  // As a build from before the file system's id stored it.
  const std::string a = new_uuid_text();
  agent_sql("INSERT INTO local_agent_projects(workspace_id,id,label,path,identity) VALUES('w1','" + a + "','work','" +
            first.string() + "','" + earlier + "')");
  const auto stored_a = stored_project(a);
  const std::string on_a = create_chat();
  ok("local_agent_select_project", args(Json{{"chatId", on_a}, {"projectId", a}}));

  // The first disk out, its path empty; the second in the same slot, at its own place.
  disks.eject();
  disks.insert_second();
  ASSERT_EQ(test::device_identity(second), earlier) << "the device number and inode repeat";
  ASSERT_NE(test::file_system_identity(second), first_identity) << "another file system";

  const Json b = add(second.string())["ok"];
  ASSERT_TRUE(b.contains("id")) << b;
  EXPECT_NE(b["id"], a);
  EXPECT_EQ(b, (Json{{"id", b["id"]}, {"label", "work"}, {"parent", "second"}}));
  EXPECT_EQ(stored_project(a), stored_a) << "the earlier row is neither re-pointed nor stored anew";
  EXPECT_EQ(add(second.string())["ok"]["id"], b["id"]) << "added again";
  EXPECT_EQ(project_rows(), 2);

  const std::string on_b = create_chat();
  ok("local_agent_select_project", args(Json{{"chatId", on_b}, {"projectId", b["id"]}}));
  EXPECT_EQ(ok("local_agent_get_chat", args(Json{{"chatId", on_a}}))["projectId"], a);
  EXPECT_EQ(which(on_a), kMoved) << "nothing at its path";
  EXPECT_EQ(which(on_b), "second");

  // The first disk back in the slot: its project opens it at its path, and is stored anew.
  disks.eject();
  disks.insert_first();
  EXPECT_EQ(which(on_a), "first");
  EXPECT_EQ(which(on_b), kMoved);
  EXPECT_EQ(stored_project(a), (std::vector<std::string>{"work", first.string(), *first_identity}));
}

TEST_F(ProjectCommandsHost, AFolderMovedOrReplacedAfterItWasAddedNoLongerOpens) {
  fs::create_directories(base_ / "work");
  test::write_file(base_ / "work" / "a.md", "a");
  const std::string id = add((base_ / "work").string())["ok"]["id"];
  const std::string chat = create_chat();
  ok("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", id}}));
  auto opened = open_project_of(chat);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->id, id);

  fs::rename(base_ / "work", base_ / "away");
  EXPECT_EQ(test::error_of(open_project_of(chat)), kMoved) << "moved away";
  fs::create_directories(base_ / "work");
  EXPECT_EQ(test::error_of(open_project_of(chat)), kMoved) << "another folder at its path";
  fs::remove(base_ / "work");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "work");
  EXPECT_EQ(test::error_of(open_project_of(chat)), kMoved) << "a link elsewhere at its path";
  // Adding it again (from where it is now) mends it.
  EXPECT_EQ(add((base_ / "away").string())["ok"]["id"], id);
  EXPECT_TRUE(open_project_of(chat).has_value());
}

TEST_F(ProjectCommandsHost, PicksThatCannotBeStoredAreRefusedAndStoreNothing) {
  fs::create_directories(base_ / "caf\xE9");
  fs::create_directory_symlink(base_ / "caf\xE9", base_ / "latin1");
  test::write_file(base_ / "file.txt", "x");

  EXPECT_EQ(add((base_ / "latin1").string()).value("err", Json()), kNotUtf8Path);
  EXPECT_EQ(add("file://" + base_.string() + "/caf%E9").value("err", Json()), kNotUtf8Path);
  EXPECT_EQ(add((base_ / "file.txt").string()).value("err", Json()), kMoved);
  EXPECT_EQ(add((base_ / "missing").string()).value("err", Json()), kMoved);
  EXPECT_EQ(add("sftp://server" + base_.string()).value("err", Json()), kMoved);
  EXPECT_EQ(add("file://server" + base_.string()).value("err", Json()), kMoved);
  EXPECT_EQ(add("folder/relative").value("err", Json()), kMoved);
  EXPECT_EQ(add(nullptr).value("ok", Json("missing")), nullptr) << "cancelled";
  EXPECT_EQ(project_rows(), 0);
  EXPECT_EQ(dialogs().size(), 8u);
}

TEST_F(ProjectCommandsHost, TheRootFolderHasTheDefaultLabelAndNoParent) {
  const Json root = add("/")["ok"];
  EXPECT_EQ(root["label"], "工作文件夹");
  EXPECT_EQ(root["parent"], nullptr);
  EXPECT_EQ(list(), Json{root});
}

TEST_F(ProjectCommandsHost, SigningOutWhileTheDialogIsOpenStoresNothing) {
  fs::create_directories(base_ / "late");
  answer_dialog((base_ / "late").string(), /*hold=*/true);
  EXPECT_EQ(sign_out_during_dialog("local_agent_add_project", args()).value("err", Json()), kSignInRequired);
  EXPECT_EQ(project_rows(), 0);
  EXPECT_EQ(err("local_agent_list_projects", args()), kSignInRequired);
}

TEST_F(ProjectCommandsHost, SelectingBindsUntilTheFirstTurnAndRaisesTheRevision) {
  fs::create_directories(base_ / "one");
  fs::create_directories(base_ / "two");
  const std::string one = add((base_ / "one").string())["ok"]["id"];
  const std::string two = add((base_ / "two").string())["ok"]["id"];
  const std::string chat = create_chat();
  EXPECT_EQ(revision(chat), 1);

  EXPECT_EQ(ok("local_agent_select_project", args(Json{{"chatId", chat}})), nullptr) << "unbinding an unbound chat";
  EXPECT_EQ(revision(chat), 2);
  EXPECT_EQ(ok("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", one}})), nullptr);
  EXPECT_EQ(revision(chat), 3);
  EXPECT_EQ(ok("local_agent_get_chat", args(Json{{"chatId", chat}}))["projectId"], one);

  ok("local_agent_remove_project", args(Json{{"projectId", two}}));
  EXPECT_EQ(err("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", two}})), kRemoved);
  EXPECT_EQ(err("local_agent_select_project", args(Json{{"chatId", "no-such-chat"}, {"projectId", one}})),
            kChatMissing);
  EXPECT_EQ(revision(chat), 3) << "a refused select changes nothing";
  EXPECT_EQ(ok("local_agent_get_chat", args(Json{{"chatId", chat}}))["projectId"], one);

  // A chat bound to a project since removed has no project to use.
  ok("local_agent_remove_project", args(Json{{"projectId", one}}));
  EXPECT_EQ(chat_project_scope(agent(), "w1", chat).value_or(nullptr), nullptr);

  // From its first turn on, the binding is fixed, also for an unbind.
  const std::string turn = new_uuid_text();
  auto begun = begin_turn(agent(), system_clock_source(), "w1", chat, turn, "问题", Json::array());
  ASSERT_TRUE(begun.has_value() && *begun);
  const std::int64_t started = revision(chat);
  EXPECT_EQ(err("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", one}})), kFixed);
  EXPECT_EQ(err("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", nullptr}})), kFixed);
  EXPECT_EQ(revision(chat), started);
}

TEST_F(ProjectCommandsHost, ALegacyFolderIsTheChatsOnlyProjectUntilASelect) {
  fs::create_directories(base_ / "legacy");
  fs::create_directories(base_ / "project");
  const std::string project = add((base_ / "project").string())["ok"]["id"];
  const std::string chat = create_chat();
  ok("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", project}}));
  auto legacy_scope = [&] {
    auto scope = chat_project_scope(agent(), "w1", chat);
    EXPECT_TRUE(scope.has_value() && *scope);
    return *scope ? (*(*scope)->lock())->projects : std::vector<ProjectRow>{};
  };
  // Written by an earlier version of the program, never by this one.
  auto opened = inspect_folder(base_ / "legacy");
  ASSERT_TRUE(opened.has_value());
  agent_sql("INSERT INTO local_agent_folders VALUES('w1','" + chat + "','" + opened->path + "','旧文件夹','" +
            opened->identity + "','grant-1')");
  const auto with_legacy = legacy_scope();
  ASSERT_EQ(with_legacy.size(), 1u);
  EXPECT_EQ(with_legacy[0].label, "旧文件夹");
  EXPECT_EQ(with_legacy[0].id, std::nullopt);
  EXPECT_EQ(open_project_of(chat).value_or(OpenedProject{}).path, opened->path);

  ok("local_agent_select_project", args(Json{{"chatId", chat}, {"projectId", project}}));
  const auto after = legacy_scope();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, project);
}

TEST_F(ProjectCommandsHost, EveryCommandPassesTheWorkspaceGate) {
  for (const char* command : {"local_agent_list_projects", "local_agent_add_project", "local_agent_select_project",
                              "local_agent_remove_project"}) {
    SCOPED_TRACE(command);
    Json arguments = args(Json{{"chatId", "c1"}, {"projectId", "p1"}});
    arguments["accessId"] = "someone-else";
    EXPECT_EQ(err(command, arguments), kSignInRequired);
  }
  EXPECT_EQ(dialogs().size(), 0u) << "no dialog without a session";
}

}  // namespace
}  // namespace quarvel
