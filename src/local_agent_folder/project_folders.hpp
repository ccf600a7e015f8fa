#pragma once
// A project's folder on disk: its identity, the inspection of a folder the user picked,
// the opening of a stored project, and the record the page and the model are shown.
//
// A folder's identity is "<file system id>:<inode>" in decimal, of an open descriptor of
// it: the id fstatfs reports (f_fsid, the number `stat -f -c %i` shows in hex), which ext4
// and btrfs derive from their UUIDs, so it outlives a reboot. The device number does not:
// btrfs subvolumes get theirs at mount time, disks in probe order. A file system that
// reports no id (0) has its device number in its place, "<st_dev>:<st_ino>", the form every
// identity had before; a stored row in that earlier form still opens its folder while the
// device number holds, and is then stored anew (renew_project_identity).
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

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "local_agent_store/projects.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kFolderMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
inline constexpr std::string_view kFolderPathNotUtf8 = "文件夹路径无法保存，请选择其他位置";
// The label of a folder whose path has no last part (the root) or one that is not UTF-8.
inline constexpr std::string_view kDefaultFolderLabel = "工作文件夹";

// The identity of the open directory; kFolderMoved when it cannot be read.
Result<std::string> folder_identity(int dir);
// The identity of a folder from what fstatfs and fstat report of it.
std::string identity_from(const struct statfs& volume, const struct stat& folder);
// The earlier form, "<st_dev>:<st_ino>"; kFolderMoved when it cannot be read.
Result<std::string> earlier_folder_identity(int dir);

struct InspectedFolder {
  std::string path;  // canonical: absolute, without links, as the kernel names the open folder
  std::string label;
  std::string identity;
  std::string earlier_identity;  // the form a project of this folder may still be stored in
};

// Opens the path (links followed: the user picked it), takes the canonical path of what was
// opened, opens that again as a directory and reads its identity. Anything that does not
// open as a directory gives kFolderMoved; a canonical path that is not UTF-8 gives
// kFolderPathNotUtf8. The label is the canonical path's last part, or kDefaultFolderLabel.
Result<InspectedFolder> inspect_folder(const std::filesystem::path& path);

// Opens the project's stored path as a directory and checks it still has the stored
// identity (or its earlier form): a FolderReadState owning the folder, with an empty read
// map. kFolderMoved otherwise.
Result<FolderReadState> open_project_folder(const ProjectRow& row);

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
