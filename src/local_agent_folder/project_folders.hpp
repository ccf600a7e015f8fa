#pragma once
// A project's folder on disk: its identity, the inspection of a folder the user picked,
// the opening of a stored project, and the record the page and the model are shown.
//
// A folder's identity is "<file system id>:<inode>" in decimal, of an open descriptor of
// it: the id fstatfs reports (f_fsid, the number `stat -f -c %i` shows in hex), which ext4
// and btrfs derive from their UUIDs, so it outlives a reboot. The device number does not:
// btrfs subvolumes get theirs at mount time, disks in probe order. A file system that
// reports no id (0) has its device number in its place, "<st_dev>:<st_ino>", the form every
// identity had before; a stored row in that earlier form still opens its folder at its own
// path while the device number holds, and is then stored anew (renew_project_identity).
// Device numbers are reused (the same loop or USB slot takes another disk) and so are folder
// inodes across file systems, so a folder being added is an earlier-form row's project only
// when that row's own path reaches the very folder picked (the same device, inode and
// identity); any other earlier-form row is left as it is and never re-pointed.
//
// A block copy of a file system (dd of a disk, an LVM snapshot, a cloned VM disk) has the
// same id and the same inodes, so an identity names a folder only up to such copies. Which
// of them a project means is decided by what the projects' stored paths hold now: two
// folders with one identity seen at once on different devices are two folders, the same
// device is the same folder (a bind mount, a link), and a project stored with the identity
// whose path no longer holds it has moved. A further project of an identity is stored as
// "<identity>:<project id>" (choose_project).
//
// The identity is stored when the folder is added and compared each time the stored path is
// opened again, so a folder moved away, deleted, or replaced at its path (by another folder
// or a link to one) is refused, not silently used. Once opened, a project is used only
// through its descriptor, so a folder moved while a turn runs stays the folder that was
// checked.
//
// Blocking calls; only renew_project_identity takes a lock (the connection's); any thread.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "local_agent_store/projects.hpp"
#include "store/account_store.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kFolderMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
inline constexpr std::string_view kFolderPathNotUtf8 = "文件夹路径无法保存，请选择其他位置";
// The label of a folder whose path has no last part (the root) or one that is not UTF-8.
inline constexpr std::string_view kDefaultFolderLabel = "工作文件夹";

// What fstatfs and fstat report of a folder: all that its identity is made of, and the
// device that tells two copies of one file system apart while both are there.
struct FolderStat {
  struct statfs volume {};
  struct stat folder {};
};

// The identity of the open directory; kFolderMoved when it cannot be read.
Result<std::string> folder_identity(int dir);
// The identity of a folder from what fstatfs and fstat report of it.
std::string identity_from(const struct statfs& volume, const struct stat& folder);
// The earlier form, "<st_dev>:<st_ino>"; kFolderMoved when it cannot be read.
Result<std::string> earlier_folder_identity(int dir);
// What the open directory reports; none when it cannot be read.
std::optional<FolderStat> stat_folder(int dir);
// What the folder at `path` reports (links followed); none when nothing there opens as a
// directory.
std::optional<FolderStat> look_at_folder(const std::string& path);

// The folder identity a stored identity names: itself, or for a further project of an
// identity ("<identity>:<project id>") the identity without the project's id.
std::string_view identity_key(std::string_view stored);

// Whether a project stored with `stored` may be the folder that reports `now`: its identity
// is stored (bare or as a further project's), or its earlier form is, with the same device.
bool identity_matches(std::string_view stored, const FolderStat& now);

// A project that may be a folder being added (or opened), and what its stored path holds now.
struct StoredFolder {
  ProjectRow row;
  std::optional<FolderStat> now;  // none: nothing at the stored path opens as a directory
};

struct ProjectChoice {
  std::optional<std::size_t> project;  // index in the stored folders; none for a new project
  std::string identity;                // what the project is to be stored with
};

// Which project the folder that reports `picked` is, among `stored` (the projects whose
// identity is the folder's, bare or as a further project's, or its earlier form):
// - one whose path holds that identity on the same device is the same folder (another path
//   to it: a bind mount, a link, or the same path after a reboot renumbered the devices); for
//   the earlier form, only a path holding the folder's device, inode and identity;
// - else one stored with the identity whose path no longer holds it: the folder moved from
//   there (never an earlier-form row: its device and inode may be another disk's);
// - else (none, or each path holds the identity on another device: copies of one file
//   system, there at once) a new project, under `new_id`.
// Ties go to the bare identity, then to further projects by id, then to the earlier form.
// The identity to store is the project's own; for an earlier-form row or a new project the
// bare identity, or "<identity>:<its id>" when a project has that already.
ProjectChoice choose_project(const FolderStat& picked, const std::vector<StoredFolder>& stored,
                             std::string_view new_id);

struct InspectedFolder {
  std::string path;  // canonical: absolute, without links, as the kernel names the open folder
  std::string label;
  std::string identity;
  std::string earlier_identity;  // the form a project of this folder may still be stored in
  FolderStat seen;               // what the open folder reported
};

// Opens the path (links followed: the user picked it), takes the canonical path of what was
// opened, opens that again as a directory and reads its identity. Anything that does not
// open as a directory gives kFolderMoved; a canonical path that is not UTF-8 gives
// kFolderPathNotUtf8. The label is the canonical path's last part, or kDefaultFolderLabel.
Result<InspectedFolder> inspect_folder(const std::filesystem::path& path);

// Opens the project's stored path as a directory and checks it still has the stored
// identity (identity_matches): a FolderReadState owning the folder, with an empty read map.
// kFolderMoved otherwise.
Result<FolderReadState> open_project_folder(const ProjectRow& row);

// open_project_folder for a project of the workspace; a further project of an identity opens
// its folder only when choose_project gives it that folder among the projects of that
// identity, so it never opens one that an earlier project reaches at its own path (the copy
// it was added beside). `db`'s lock is the caller's.
Result<FolderReadState> open_stored_project(SqliteDb& db, std::string_view workspace_id, const ProjectRow& row);

// Adds the inspected folder as a project of the workspace, or finds the project it already
// is (choose_project over the projects of its identity, each path looked at now) and
// refreshes that one's label and path. One transaction; `db`'s lock is the caller's.
// Returns the project's id.
Result<std::string> add_project_folder(SqliteDb& db, std::string_view workspace_id, const InspectedFolder& folder);

// After open_project_folder accepted a project stored with the earlier form of its identity:
// stores the identity its open folder `dir` has now in its place, under the connection lock
// (the caller must not hold it), and gives `row` that identity. Nothing for a row that holds
// it already, nor for a legacy folder (no id), whose table is only read. A row that cannot
// be stored anew keeps the earlier form and is tried again at its next opening.
void renew_project_identity(AccountConnection& connection, std::string_view workspace_id, ProjectRow& row, int dir);

// {"id", "label", "parent"} of a project that has an id: "parent" is the name of the folder
// above it, or null when that folder has no name (the folder is at the root, or is the root)
// or its name is not UTF-8.
Json project_record(const ProjectRow& row);

}  // namespace quarvel
