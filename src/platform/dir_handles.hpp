#pragma once
// Folder work through directory handles: each level is opened relative to the one above it
// with O_NOFOLLOW | O_DIRECTORY, so a symbolic link at any level is refused, and a level
// renamed or replaced after it was opened cannot redirect what happens below it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.hpp"
#include "common/result.hpp"

namespace quarvel {

// Opens the directory `name` (one path component) below the held directory `parent`, or a
// whole path when `parent` is AT_FDCWD, without following a link at its last component.
// The error is errno: ELOOP for a link, ENOTDIR for anything else that is not a directory,
// ENOENT when absent.
std::expected<OwnedFd, int> open_dir_no_follow(int parent, const std::string& name);

// Creates the directory `name` below `parent` (mode 0777 before the umask). An existing
// entry of that name is not an error here; the caller opens it to see what it is.
std::expected<void, int> make_dir_at(int parent, const std::string& name);

// The names in the held directory `dir` ("." and ".." left out), read through a duplicate
// descriptor so `dir` stays usable. Errors name `shown`, the operation and the system's
// description.
Result<std::vector<std::string>> dir_entry_names(int dir, const std::filesystem::path& shown);

// The path of a held directory as the kernel names it (links resolved).
Result<std::filesystem::path> held_dir_path(int dir);

// Called before each entry of the tree is removed, with its path relative to the removed
// directory ("" for the directory itself, before anything is removed). Lets tests change
// the tree between the check of an entry and its removal.
using RemovalStep = std::function<void(const std::filesystem::path& relative)>;

// Removes the directory `name` below `parent` and everything in it. Links inside are
// removed, never followed; subdirectories are opened relative to their parent's handle
// with O_NOFOLLOW, so an entry swapped for a link meanwhile fails the removal instead of
// redirecting it. Entries that vanish meanwhile count as removed, the directory itself
// included. Errors name the operation, the entry and the system's description.
Status remove_tree_at(int parent, const std::string& name, const RemovalStep& before_step = {});

}  // namespace quarvel
