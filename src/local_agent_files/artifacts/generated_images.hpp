#pragma once
// Where a generated picture is saved among a chat's produced files: its file name from the
// tool's "path" argument (or the time), the check made before the picture is asked for, and
// the save that picks a free name and never replaces a file.
//
// Blocking file and database work; any thread. The save holds folder_write_lock from its
// first name lookup to the end of its write, so two pictures saved at once under one name
// get two names; a file another program creates meanwhile is kept and fails the save.
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/folder_ops.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kImagePathMissing = "请提供相对路径或文件名";
inline constexpr std::string_view kImageNameEmpty = "文件名为空";
inline constexpr std::string_view kImageSaveUnavailable = "暂时无法保存文件";
inline constexpr std::string_view kImageNameTooLong = "文件名过长，请换一个文件名。";
inline constexpr std::string_view kImageNamesTaken = "同名文件过多，请换一个文件名。";

// The picture's relative name: "path" (a JSON string, else kImagePathMissing) without white
// space at either end and without leading "./" (kImagePathMissing when nothing is left), or
// "image-" + the clock's milliseconds since the epoch when there is no "path"; ".png" is
// added unless the name ends in it in any ASCII case. The path rules are checked where the
// name is used.
Result<std::string> image_output_name(const Json& arguments, const Clock& clock = system_clock_source());

// Before the picture is asked for: the location resolves, the name is made, and the name
// is free or a regular file (the save then numbers it); a folder, a link, a special file or
// an invalid path there gives that text. Writes nothing and makes no folder.
Status check_image_destination(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                               const Json& arguments, const Clock& clock = system_clock_source());

// Saves the PNG bytes under the name, or under stem-2.ext to stem-99.ext when it is taken
// (kImageNamesTaken when all are; kImageNameTooLong when a free numbered name is not a
// valid file name), making the folders of the name's path. Returns {"bytes", "location",
// "path", "projectId"}: the bytes written, the location used, the saved relative path and
// the project's id (null for the outputs folder). A failed save leaves no partial file.
Result<Json> save_generated_image(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                  const Json& arguments, std::string_view png, const Clock& clock = system_clock_source(),
                                  FolderOps& ops = system_folder_ops());

}  // namespace quarvel
