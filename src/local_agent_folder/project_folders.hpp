#pragma once
// A project's folder on disk: its identity, the inspection of a folder the user picked,
// the opening of a stored project, and the record the page and the model are shown.
//
// A folder's identity is "<st_dev>:<st_ino>" in decimal, of an open descriptor of it. It
// is stored when the folder is added and compared each time the stored path is opened
// again, so a folder moved away, deleted, or replaced at its path (by another folder or a
// link to one) is refused, not silently used. Once opened, a project is used only through
// its descriptor, so a folder moved while a turn runs stays the folder that was checked.
//
// Blocking calls with no lock of their own; any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "local_agent_store/projects.hpp"

namespace quarvel {

inline constexpr std::string_view kFolderMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
inline constexpr std::string_view kFolderPathNotUtf8 = "文件夹路径无法保存，请选择其他位置";
// The label of a folder whose path has no last part (the root) or one that is not UTF-8.
inline constexpr std::string_view kDefaultFolderLabel = "工作文件夹";

// The identity of the open directory; kFolderMoved when it cannot be read.
Result<std::string> folder_identity(int dir);

struct InspectedFolder {
  std::string path;  // canonical: absolute, without links, as the kernel names the open folder
  std::string label;
  std::string identity;
};

// Opens the path (links followed: the user picked it), takes the canonical path of what was
// opened, opens that again as a directory and reads its identity. Anything that does not
// open as a directory gives kFolderMoved; a canonical path that is not UTF-8 gives
// kFolderPathNotUtf8. The label is the canonical path's last part, or kDefaultFolderLabel.
Result<InspectedFolder> inspect_folder(const std::filesystem::path& path);

// Opens the project's stored path as a directory and checks it still has the stored
// identity: a FolderReadState owning the folder, with an empty read map. kFolderMoved
// otherwise.
Result<FolderReadState> open_project_folder(const ProjectRow& row);

// {"id", "label", "parent"} of a project that has an id: "parent" is the name of the folder
// above it, or null when that folder has no name (the folder is at the root, or is the root)
// or its name is not UTF-8.
Json project_record(const ProjectRow& row);

}  // namespace quarvel
