// A project's folder on disk: the identity that proves a stored path still names the folder
// that was added, the inspection of a picked folder, and the record the page is shown.
#include "local_agent_folder/project_folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_agent_folder/folder_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// The error the tests expect whenever a stored or picked path no longer reaches the folder: moved,
// replaced, a file, missing or a dangling link.
constexpr const char* kMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
constexpr const char* kNotUtf8Path = "文件夹路径无法保存，请选择其他位置";

// What coreutils' stat prints for the path with this format.
std::string stat_shows(const std::string& format, const fs::path& path, bool file_system) {
  // Runs coreutils stat through the shell with the path in single quotes and errors discarded, so
  // a failing stat gives empty output; -f makes %i mean the file system's id instead of the inode.
  const std::string command = std::string("stat ") + (file_system ? "-f " : "") + "-c '" + format + "' '" +
                              path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If the shell cannot be started, the marker text makes the caller's comparison fail.
  if (pipe == nullptr) return "(no stat)";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The file system's id as `stat -f` shows it (in hex), written in decimal, or the device
// number where the file system has no id; then the inode.
std::string identity_of(const fs::path& path) {
  const std::string hex = stat_shows("%i", path, true);
  unsigned long long id = 0;
  // sscanf reads the hex id, e.g. "100000002" as 4294967298; output that is not hex gives
  // "(none)".
  if (std::sscanf(hex.c_str(), "%llx", &id) != 1) return "(none)";
  const std::string inode = stat_shows("%i", path, false);
  // An id of 0 means the file system reports none, so the decimal device number from %d takes its
  // place, giving e.g. "2049:7".
  return (id != 0 ? std::to_string(id) : stat_shows("%d", path, false)) + ":" + inode;
}

ProjectRow row_for(const fs::path& path, std::string identity) {
  // Fields in order: a fixed id, the path, the identity, and the folder's last name as label.
  return ProjectRow{"0d9c4a56-8f6e-4b8a-9c43-2f6a1d3e5b70", path.string(), std::move(identity), path.filename()};
}

TEST(InspectFolder, GivesTheCanonicalPathItsLastPartAndTheIdentity) {
  const fs::path base = fs::canonical(test::make_temp_dir("inspect"));
  fs::create_directories(base / "课程" / "物理");
  fs::create_directory_symlink(base / "课程" / "物理", base / "shortcut");

  // The folder picked directly, through a directory link, and with a "." part and a trailing
  // separator must all yield the same canonical path, label and identity.
  for (const fs::path& picked : {base / "课程" / "物理", base / "shortcut", base / "课程" / "." / "物理" / ""}) {
    SCOPED_TRACE(picked.string());
    auto inspected = inspect_folder(picked);
    ASSERT_TRUE(inspected.has_value()) << inspected.error();
    EXPECT_EQ(inspected->path, (base / "课程" / "物理").string());
    EXPECT_EQ(inspected->label, "物理");
    EXPECT_EQ(inspected->identity, identity_of(base / "课程" / "物理"));
  }

  // The root has no last part, so the label falls back to a fixed text.
  auto root = inspect_folder("/");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->path, "/");
  EXPECT_EQ(root->label, "工作文件夹");

  test::write_file(base / "file.txt", "x");
  // A file, a missing path and a dangling link are all refused with the moved error.
  EXPECT_EQ(test::error_of(inspect_folder(base / "file.txt")), kMoved);
  EXPECT_EQ(test::error_of(inspect_folder(base / "missing")), kMoved);
  fs::create_symlink(base / "missing", base / "dangling");
  EXPECT_EQ(test::error_of(inspect_folder(base / "dangling")), kMoved);

  // A folder whose canonical path is not UTF-8 cannot be stored, even when picked through
  // a link with a UTF-8 name.
  fs::create_directories(base / "caf\xE9");
  fs::create_directory_symlink(base / "caf\xE9", base / "latin1-link");
  EXPECT_EQ(test::error_of(inspect_folder(base / "latin1-link")), kNotUtf8Path);
}

TEST(OpenProjectFolder, OpensTheStoredFolderOnlyWhileItIsTheSameFolder) {
  const fs::path base = fs::canonical(test::make_temp_dir("projects"));
  const fs::path folder = base / "notes";
  fs::create_directories(folder);
  test::write_file(folder / "a.md", "a");
  const ProjectRow row = row_for(folder, identity_of(folder));

  auto opened = open_project_folder(row);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // read_map starts empty on a fresh open.
  EXPECT_TRUE(opened->read_map.empty());
  // value_or("") turns a failed read into an empty string, so the comparison reports it.
  EXPECT_EQ(read_text_in_folder(opened->root.get(), "a.md", 10).value_or(""), "a");
  // Moved while open: the open folder is still the one that was checked.
  fs::rename(folder, base / "moved");
  EXPECT_EQ(read_text_in_folder(opened->root.get(), "a.md", 10).value_or(""), "a");
  // Reopening by the stored path now fails, because the path reaches nothing.
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "moved away";

  // Each thing put at the path in turn, a new empty folder, a link to another folder and a plain
  // file, has another identity and is refused.
  fs::create_directories(folder);
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "another folder at the path";
  fs::remove(folder);
  // The link is made before its target; the target folder exists by the time open_project_folder
  // follows it.
  fs::create_directory_symlink(base / "elsewhere", folder);
  fs::create_directories(base / "elsewhere");
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "a link to another folder at the path";
  fs::remove(folder);
  test::write_file(folder, "a file");
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "a file at the path";
  fs::remove(folder);
  // Renaming the original back brings its file system id and inode with it, so the row opens
  // again.
  fs::rename(base / "moved", folder);
  EXPECT_TRUE(open_project_folder(row).has_value()) << "back where it was";
}

TEST(ProjectRecord, NamesTheParentFolderWhenItHasAName) {
  struct Case {
    const char* path;
    Json parent;
  };
  // parent is the name of the folder above the path; it is null when that folder is the root
  // ("/home"), when there is none ("/"), and when its name is not UTF-8.
  const std::vector<Case> cases = {
      {"/home/me/课程", "me"},
      {"/home", nullptr},
      {"/", nullptr},
      {"/srv/caf\xE9/notes", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    // The label comes from the row, so every case shows "课程" whatever the path.
    const Json record = project_record(ProjectRow{"p1", row.path, "1:2", "课程"});
    EXPECT_EQ(record, (Json{{"id", "p1"}, {"label", "课程"}, {"parent", row.parent}}));
    // The first six serialised characters pin "id" as the first key.
    EXPECT_EQ(write_json(record).substr(0, 6), "{\"id\":") << "keys in the order id, label, parent";
  }
}

TEST(FolderIdentity, IsTheFileSystemIdAndInodeInDecimal) {
  const fs::path folder = test::make_temp_dir("identity");
  // O_DIRECTORY makes the open fail on anything but a folder; OwnedFd holds the descriptor for the
  // test.
  const OwnedFd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open.valid());
  // folder_identity must match the stat -f form and earlier_folder_identity the device form; the
  // invalid descriptor -1 gives the moved error for both.
  EXPECT_EQ(folder_identity(open.get()).value_or(""), identity_of(folder));
  EXPECT_EQ(earlier_folder_identity(open.get()).value_or(""), test::device_identity(folder));
  EXPECT_EQ(test::error_of(folder_identity(-1)), kMoved);
  EXPECT_EQ(test::error_of(earlier_folder_identity(-1)), kMoved);
}

// Device numbers change between boots (btrfs subvolumes at mount time, disks in probe order);
// the file system's id does not, and a folder's identity is made of it alone.
TEST(FolderIdentity, DoesNotDependOnTheDeviceNumber) {
  struct Case {
    const char* name;
    int id_words[2];  // f_fsid as fstatfs reports it
    dev_t device;
    ino_t inode;
    const char* identity;
  };
  // Worked numbers: words {1, 2} give 1 × 2^32 + 2 = 4294967298 and {5, 0} give 5 × 2^32 =
  // 21474836480, whatever the device; only {0, 0} falls back to the device, giving "2049:7". The
  // casts keep the bits of 0x86f0a4e5, which does not fit in an int.
  const std::vector<Case> cases = {
      {"ext4", {static_cast<int>(0x86f0a4e5), 0x06b14812}, 65024, 5308417, "9723452899059648530:5308417"},
      {"ext4 after a reboot", {static_cast<int>(0x86f0a4e5), 0x06b14812}, 66306, 5308417,
       "9723452899059648530:5308417"},
      {"btrfs subvolume", {0x00000001, 0x00000002}, 45, 256, "4294967298:256"},
      {"btrfs subvolume after a reboot", {0x00000001, 0x00000002}, 51, 256, "4294967298:256"},
      {"an id in its first word only", {5, 0}, 2049, 7, "21474836480:7"},
      {"no id: the device number", {0, 0}, 2049, 7, "2049:7"},
  };
  for (const Case& c : cases) {
    struct statfs volume {};
    // __val is glibc's name for the two words of f_fsid.
    volume.f_fsid.__val[0] = c.id_words[0];
    volume.f_fsid.__val[1] = c.id_words[1];
    struct stat folder {};
    folder.st_dev = c.device;
    folder.st_ino = c.inode;
    // The reboot cases change only the device number, and their identity stays the same.
    EXPECT_EQ(identity_from(volume, folder), c.identity) << c.name;
  }
}

// What fstatfs and fstat would report of a folder: the file system's id (0: none), the
// device number and the inode.
FolderStat seen(std::uint64_t file_system, dev_t device, ino_t inode) {
  // The 64-bit id is split high word first: seen(5, 2049, 12) holds words {0, 5}, which
  // identity_from turns back into "5:12".
  FolderStat values;
  values.volume.f_fsid.__val[0] = static_cast<int>(file_system >> 32);
  values.volume.f_fsid.__val[1] = static_cast<int>(file_system & 0xffffffffu);
  values.folder.st_dev = device;
  values.folder.st_ino = inode;
  return values;
}

// Stored identities come in three forms: "5:12" (file system and inode); "5:12:<id>" for a further
// project, matching on any device; and the earlier "2049:12" (device and inode), matching only
// while the device number is the same.
TEST(FolderIdentity, AStoredIdentityNamesTheFoldersWithItAndItsEarlierFormWhileTheDeviceHolds) {
  struct Case {
    const char* name;
    const char* stored;
    FolderStat now;
    bool matches;
  };
  // "5:123" against inode 12 fails, so the inode is compared whole and not as a prefix;
  // "5:12:0d9c4a56" matches on device 1793 because the further form ignores the device.
  const std::vector<Case> cases = {
      {"its identity", "5:12", seen(5, 2049, 12), true},
      {"its identity after a reboot numbered the device anew", "5:12", seen(5, 2050, 12), true},
      {"another inode", "5:12", seen(5, 2049, 13), false},
      {"another file system", "5:12", seen(6, 2049, 12), false},
      {"an inode that only begins the same", "5:123", seen(5, 2049, 12), false},
      {"a further project of its identity, on any device", "5:12:0d9c4a56", seen(5, 1793, 12), true},
      {"a further project of another inode", "5:1:0d9c4a56", seen(5, 1793, 12), false},
      {"the earlier form while the device number holds", "2049:12", seen(5, 2049, 12), true},
      {"the earlier form after the device number changed", "2049:12", seen(5, 2050, 12), false},
      {"no file-system id: the device number", "2049:12", seen(0, 2049, 12), true},
      {"no file-system id, another device", "2049:12", seen(0, 2050, 12), false},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_matches(c.stored, c.now), c.matches) << c.name;
}

// A case of choose_project. The folder added is "5:12" (file system 5, inode 12) unless a
// case says otherwise. Each stored project: its id, its identity, and what its stored path
// holds now (none: nothing).
struct ChoiceCase {
  struct Stored {
    const char* id;
    const char* identity;
    std::optional<FolderStat> now;
  };
  const char* name;
  FolderStat picked;
  std::vector<Stored> stored;
  std::optional<std::size_t> project;  // none: a new project
  // The identity the chosen or new project should be stored with.
  const char* identity;
};

// Builds the stored rows of each case and checks the chosen index and identity, naming the case on
// failure.
void expect_choices(const std::vector<ChoiceCase>& cases) {
  for (const ChoiceCase& c : cases) {
    std::vector<StoredFolder> stored;
    for (const ChoiceCase::Stored& row : c.stored) {
      // Each row's path is "/stored/<id>" so rows differ; the label is the same for all.
      stored.push_back(StoredFolder{ProjectRow{row.id, "/stored/" + std::string(row.id), row.identity, "work"}, row.now});
    }
    // "id-new" is the id a new project would get; it appears in the identity when a new project
    // shares an identity already held, as in "5:12:id-new".
    const ProjectChoice choice = choose_project(c.picked, stored, "id-new");
    EXPECT_EQ(choice.project, c.project) << c.name;
    EXPECT_EQ(choice.identity, c.identity) << c.name;
  }
}

TEST(ChooseProject, CopiesSeenAtOnceAreTwoFoldersTheSameDeviceIsOneAndAnEmptyPathMoved) {
  // An empty FolderStat means the stored path holds nothing.
  const std::optional<FolderStat> nothing;
  // Traced rules: a row whose path reaches the picked file system, device and inode is taken. A
  // copy on another device, while the original's path still reaches the original, becomes a new
  // project with "id-new" appended. Failing a reachable row, a moved row of the identity is taken,
  // and a reachable row beats a moved one. Where several qualify, the bare identity wins, then
  // among further projects the id first in order, so "id-b" at index 2 beats "id-c".
  expect_choices({
      {"a folder of no project", seen(5, 2049, 12), {}, std::nullopt, "5:12"},
      {"the same folder, by its path or another (a link, a bind mount)", seen(5, 2049, 12),
       {{"id-a", "5:12", seen(5, 2049, 12)}}, 0, "5:12"},
      {"a block copy beside the original", seen(5, 1793, 12), {{"id-a", "5:12", seen(5, 1792, 12)}}, std::nullopt,
       "5:12:id-new"},
      {"a third copy", seen(5, 1794, 12),
       {{"id-a", "5:12", seen(5, 1792, 12)}, {"id-b", "5:12:id-b", seen(5, 1793, 12)}}, std::nullopt,
       "5:12:id-new"},
      {"the copy added again", seen(5, 1793, 12),
       {{"id-a", "5:12", seen(5, 1792, 12)}, {"id-b", "5:12:id-b", seen(5, 1793, 12)}}, 1, "5:12:id-b"},
      {"the original added again", seen(5, 1792, 12),
       {{"id-a", "5:12", seen(5, 1792, 12)}, {"id-b", "5:12:id-b", seen(5, 1793, 12)}}, 0, "5:12"},
      {"after a reboot numbered the devices anew", seen(5, 1801, 12),
       {{"id-a", "5:12", seen(5, 1800, 12)}, {"id-b", "5:12:id-b", seen(5, 1801, 12)}}, 1, "5:12:id-b"},
      {"moved: nothing at the stored path", seen(5, 2049, 12), {{"id-a", "5:12", nothing}}, 0, "5:12"},
      {"moved: another folder at the stored path", seen(5, 2049, 12), {{"id-a", "5:12", seen(5, 2049, 40)}}, 0,
       "5:12"},
      {"a folder that is there beats one that moved", seen(5, 1793, 12),
       {{"id-a", "5:12", nothing}, {"id-b", "5:12:id-b", seen(5, 1793, 12)}}, 1, "5:12:id-b"},
      {"both moved: the bare identity first", seen(5, 1793, 12),
       {{"id-b", "5:12:id-b", nothing}, {"id-a", "5:12", nothing}}, 1, "5:12"},
      {"one folder reached by two projects: the bare identity", seen(5, 1792, 12),
       {{"id-b", "5:12:id-b", seen(5, 1792, 12)}, {"id-a", "5:12", seen(5, 1792, 12)}}, 1, "5:12"},
      {"one folder reached by two further projects: the first id", seen(5, 1793, 12),
       {{"id-a", "5:12", seen(5, 1792, 12)},
        {"id-c", "5:12:id-c", seen(5, 1793, 12)},
        {"id-b", "5:12:id-b", seen(5, 1793, 12)}},
       2, "5:12:id-b"},
      {"no file-system id (tmpfs): the same device", seen(0, 2049, 12), {{"id-a", "2049:12", seen(0, 2049, 12)}}, 0,
       "2049:12"},
      {"no file-system id (tmpfs): another device is another identity", seen(0, 2050, 12),
       {{"id-a", "2049:12", seen(0, 2049, 12)}}, std::nullopt, "2050:12"},
      {"another identity is no project of this folder", seen(5, 2049, 12), {{"id-x", "5:13", nothing}}, std::nullopt,
       "5:12"},
  });
}

// A row stored as "<device number>:<inode>" names what another disk in the same slot may
// have too: it is the folder added only when its own path reaches that very folder, and is
// otherwise never taken over. The folder added is "5:12" on device 2049 unless a case says
// otherwise.
TEST(ChooseProject, AnEarlierFormRowIsOnlyTheFolderItsOwnPathReaches) {
  const std::optional<FolderStat> nothing;
  // An earlier-form row is taken only when its path holds the same file system, device and inode;
  // it is then stored as "5:12", or as "5:12:id-r" when another project already holds "5:12".
  expect_choices({
      {"its path holds the folder: stored anew", seen(5, 2049, 12), {{"id-a", "2049:12", seen(5, 2049, 12)}}, 0,
       "5:12"},
      {"nothing at its path: a new project", seen(5, 2049, 12), {{"id-a", "2049:12", nothing}}, std::nullopt, "5:12"},
      {"its path holds another file system with that device and inode (another disk in the slot)",
       seen(5, 2049, 12), {{"id-a", "2049:12", seen(6, 2049, 12)}}, std::nullopt, "5:12"},
      {"its path holds another folder", seen(5, 2049, 12), {{"id-a", "2049:12", seen(5, 2049, 40)}}, std::nullopt,
       "5:12"},
      {"its device number a copy now has", seen(5, 1793, 12), {{"id-a", "1793:12", seen(5, 1792, 12)}}, std::nullopt,
       "5:12"},
      {"beside a copy stored anew", seen(5, 1793, 12),
       {{"id-a", "5:12", seen(5, 1792, 12)}, {"id-r", "1793:12", seen(5, 1793, 12)}}, 1, "5:12:id-r"},
      {"nothing at its path, beside a copy stored anew", seen(5, 1793, 12),
       {{"id-a", "5:12", seen(5, 1792, 12)}, {"id-r", "1793:12", nothing}}, std::nullopt, "5:12:id-new"},
      {"nothing at its path, beside a moved project of the identity", seen(5, 2049, 12),
       {{"id-r", "2049:12", nothing}, {"id-a", "5:12", nothing}}, 1, "5:12"},
      {"reaching the folder beside a moved project of the identity: the one that is there", seen(5, 2049, 12),
       {{"id-r", "2049:12", seen(5, 2049, 12)}, {"id-a", "5:12", nothing}}, 0, "5:12:id-r"},
  });
}

TEST(OpenProjectFolder, AcceptsTheEarlierFormOfItsIdentityWhileTheDeviceNumberHolds) {
  const fs::path folder = fs::canonical(test::make_temp_dir("earlier")) / "notes";
  fs::create_directories(folder);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The inode in decimal, reused to build stored identities that differ in one part only.
  const std::string inode = std::to_string(info.st_ino);
  EXPECT_TRUE(open_project_folder(row_for(folder, identity_of(folder))).has_value());
  EXPECT_TRUE(open_project_folder(row_for(folder, test::device_identity(folder))).has_value());
  // st_dev + 1 gives another device number with the same inode, so the earlier form no longer
  // matches.
  EXPECT_EQ(test::error_of(open_project_folder(row_for(folder, std::to_string(info.st_dev + 1) + ":" + inode))),
            kMoved)
      << "another device number";
  EXPECT_EQ(test::error_of(open_project_folder(
                row_for(folder, std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1)))),
            kMoved)
      << "another inode";

  // inspect_folder gives the current identity and the earlier device form side by side.
  auto inspected = inspect_folder(folder);
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  EXPECT_EQ(inspected->identity, identity_of(folder));
  EXPECT_EQ(inspected->earlier_identity, test::device_identity(folder));
}

}  // namespace
}  // namespace quarvel
