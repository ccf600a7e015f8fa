#pragma once
// Replacing a file so that readers (and a crash) see either the old bytes or the new ones.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

class FileOps;

// Writes `bytes` to a new unique file beside `target` (".<name>.tmp-XXXXXX": O_EXCL,
// O_CLOEXEC, mode 0600), fsyncs it, renames it over `target` and fsyncs the folder.
// The target ends with mode 0600; a symbolic link at `target` is replaced, not followed.
// A failure before the rename removes the temporary file and leaves `target` unchanged.
// Only the final folder fsync can fail after the rename: then `target` already holds the
// new bytes but their durability is not assured, and the error is still reported.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, FileOps& ops);

// Who makes the new name durable. A writer that replaces several files of one folder in a row
// leaves it to its last write (or to sync_folder): one folder fsync covers every rename
// before it.
enum class FolderSync { after_rename, by_caller };
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, FileOps& ops,
                             FolderSync folder_sync);

// The same replacement of the entry `name` of a folder held open as `dir`: the temporary
// file is created, renamed and removed relative to the descriptor, and the folder is flushed
// through it, so a folder renamed or replaced meanwhile cannot redirect the write. `folder`
// names the folder in errors.
Status write_file_atomically_at(int dir, const std::string& name, std::string_view bytes, FileOps& ops,
                                FolderSync folder_sync, const std::string& folder);

// For a file the user chose in a save dialog: the same all-or-nothing replacement, but as
// a plain write would see it. A symbolic link is followed to the file it names; an existing
// file the user may not write is refused ("open <path>: Permission denied") and keeps its
// bytes; the written file keeps the old file's mode, or gets 0644 when it is new.
Status write_chosen_file(const std::filesystem::path& target, std::string_view bytes);
Status write_chosen_file(const std::filesystem::path& target, std::string_view bytes, FileOps& ops);

// Writes all of `bytes` to the open file `fd` (`path` names it in errors), fsyncs it and
// closes it; the descriptor is closed after a failure too, and the first failure is reported.
Status write_sync_close(FileOps& ops, int fd, std::string_view bytes, const std::string& path);

// fsyncs a folder, which makes the names created in it durable.
Status sync_folder(const std::filesystem::path& folder, FileOps& ops);

// Renames `from` to `to` unless `to` exists (renameat2 with RENAME_NOREPLACE); in that
// case fails and touches neither. Fails too on file systems without RENAME_NOREPLACE.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, FileOps& ops);

}  // namespace quarvel
