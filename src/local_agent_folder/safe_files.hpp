#pragma once
// Reading and writing inside a folder by names that come from the model or the page, so
// that no name reaches anything outside the folder and no write leaves a half-written or
// silently overwritten file.
//
// A folder is always held as an open directory descriptor (the root of a FolderReadState,
// opened and identity-checked by open_project_folder, or a chat's outputs folder), and every
// open is relative to an open directory. The folders of a path are opened in one openat2
// call that refuses a link at any level (RESOLVE_NO_SYMLINKS) and any way out
// (RESOLVE_BENEATH); when that fails, or the kernel lacks it, folder by folder, each looked
// up with fstatat(AT_SYMLINK_NOFOLLOW) and opened with O_DIRECTORY | O_NOFOLLOW from its
// parent, which tells the cause and makes missing folders. A file is looked up in its
// folder the same way and opened with O_NOFOLLOW | O_NONBLOCK. Path text is never joined
// onto anything outside the folder. Symbolic links are refused at every level, never
// followed, also when they point inside the folder; so are FIFOs, sockets, devices and
// files with a second hard link. A link or FIFO swapped in between a lookup and its open is
// caught by the open itself (ELOOP) or by the opened file's own fstat, and never waited on.
//
// Threads: every call blocks (run them on the blocking pool), holds no lock of its own and
// may run at the same time as any other on any thread. Descriptors that a call returns are
// the caller's; every other one it opens is closed before it returns. The `ops` argument
// is the seam for tests; production callers leave it out.
//
// Writers: every check-then-write into a work folder or an outputs folder holds
// folder_write_lock() from the moment it looks at the current file until
// write_text_atomically has returned. Reads never take it. Lock order: a chat's attachment
// lock before this one; no database connection is held while waiting for it.
//
// Errors are the page's texts below; system errors go through map_fs_error.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/owned_fd.hpp"
#include "common/result.hpp"
#include "local_agent_folder/folder_ops.hpp"
#include "local_agent_folder/relative_path.hpp"

namespace quarvel {

inline constexpr std::string_view kFsNotFound = "文件或目录不存在。";
inline constexpr std::string_view kFsNoPermissionOrLink = "没有读写权限，或路径包含链接。";
inline constexpr std::string_view kFileChanged = "原文件已变化，请重新读取后再修改。";
inline constexpr std::string_view kFsAccessFailed = "无法访问此文件或文件夹，请检查位置、权限和可用空间。";
inline constexpr std::string_view kFolderPathHasLink = "目录包含链接或无效路径。";
inline constexpr std::string_view kNotPlainFile = "仅支持普通文本文件，不能通过链接访问。";
inline constexpr std::string_view kLinkOrSpecialFile = "不能访问链接或特殊文件。";
inline constexpr std::string_view kReadLimitExceeded = "文件超过本次读取上限。";
inline constexpr std::string_view kFileGrewPastLimit = "文件超过预览大小限制";
inline constexpr std::string_view kNotTextOrTooLarge = "文件过大或不是 UTF-8 文本。";
inline constexpr std::string_view kNotUtf8Text = "仅支持 UTF-8 文本文件。";
// What the folder tools and text saves answer when folder_write_lock is poisoned.
inline constexpr std::string_view kFolderWriteUnavailable = "暂时无法保存原文件";

// The most a checked write re-reads of the file it replaces.
inline constexpr std::size_t kMaxCheckedReread = 2 * 1024 * 1024;
// Temporary files of a write are ".quarvel-" + a lower-case version-4 UUID + ".tmp", beside
// their target. Listings and searches skip every name with this prefix.
inline constexpr std::string_view kTemporaryNamePrefix = ".quarvel-";

using Sha256 = std::array<unsigned char, 32>;

// The user's text for a failed system call, by errno: ENOENT is kFsNotFound; EACCES, EPERM
// and ELOOP (a link met by an O_NOFOLLOW open) are kFsNoPermissionOrLink; EEXIST is
// kFileChanged; anything else kFsAccessFailed.
std::string map_fs_error(int error_number);

// One opened folder for the rest of a turn.
struct FolderReadState {
  OwnedFd root;
  // Relative path text exactly as the model gave it -> SHA-256 of what the folder tools last
  // read or wrote there this turn. Starts empty; its users keep it.
  std::map<std::string, Sha256, std::less<>> read_map;
};

// A text file as read; also the unchanged state that a later write of it checks against.
struct TextRead {
  std::string text;  // the whole content, a byte-order mark included
  Sha256 sha256{};   // of exactly those bytes
  bool read_only = false;  // the owner write bit was clear
  mode_t mode = 0;         // permission bits when read; a rewrite keeps them
};

// The directory that the relative path names below `folder`, as a new descriptor: "."
// gives a duplicate of `folder` itself (accepted here only). Never creates anything.
Result<OwnedFd> open_relative_path(int folder, std::string_view path, FolderOps& ops = system_folder_ops());

// Walks `parts` (as split_relative_path gives them; an invalid part gives
// kRelativePathInvalid) down from `dir` and returns the last directory, or a duplicate of
// `dir` for no parts. A part that is a link or not a directory gives kFolderPathHasLink;
// one that turns into a link between its lookup and its open, kFsNoPermissionOrLink. With
// `create`, a missing part is made (mode 0777 less the umask; one made meanwhile by someone
// else is accepted), then opened like the rest; without it kFsNotFound.
Result<OwnedFd> open_folder_path(int dir, std::span<const std::string> parts, bool create,
                                 FolderOps& ops = system_folder_ops());

// Opens the one name in `dir` for reading: a link or anything but a regular file at the
// lookup gives kNotPlainFile; an opened file that is not regular or has a link count other
// than 1 gives kLinkOrSpecialFile (and is closed). A name that is not a valid path part
// gives kRelativePathInvalid.
Result<OwnedFd> open_regular_file(int dir, const std::string& name, FolderOps& ops = system_folder_ops());

// split_relative_path, open_folder_path over all parts but the last (no create), then
// open_regular_file for the last.
Result<OwnedFd> open_file_in_folder(int folder, std::string_view path, FolderOps& ops = system_folder_ops());

// Reads the whole open file, at most `limit` bytes: a file larger than `limit` by its
// fstat is refused before reading (kReadLimitExceeded); one that grows past it while being
// read is refused after at most limit + 1 bytes (kFileGrewPastLimit). Closes the file.
Result<std::string> read_limited(OwnedFd file, std::size_t limit, FolderOps& ops = system_folder_ops());

// open_file_in_folder then read_limited: the bytes as they are, whatever they hold.
Result<std::string> read_text_in_folder(int folder, std::string_view path, std::size_t limit,
                                        FolderOps& ops = system_folder_ops());

// open_regular_file then read_limited, for text: bytes with a zero byte give
// kNotTextOrTooLarge, bytes that are not UTF-8 kNotUtf8Text.
Result<TextRead> read_utf8_text(int dir, const std::string& name, std::size_t limit,
                                FolderOps& ops = system_folder_ops());

// Writes `bytes` as the file `name` in `dir`, all or nothing: into a new temporary file
// beside it (O_EXCL, no link followed), flushed with fsync and closed, then
//  - with `unchanged` (a rewrite): the current file is read again (read_utf8_text, 2 MiB);
//    its failure is the result, different content gives kFileChanged; otherwise the
//    temporary file, given `unchanged->mode`, is renamed over the name;
//  - without it (a new file): the temporary file gets the name only if the name does not
//    exist in any form (RENAME_NOREPLACE, or a hard link): an existing one gives
//    kFileChanged and is kept as it was. A new file's mode is 0666 less the umask.
// The folder is fsynced after the name changed (a failure of that flush is not reported:
// the new content is already in place). The temporary file never remains, whatever fails.
Status write_text_atomically(int dir, const std::string& name, const TextRead* unchanged, std::string_view bytes,
                             FolderOps& ops = system_folder_ops());

// The process-wide lock of writers into work and outputs folders (see above). A poisoned
// lock is answered with kFolderWriteUnavailable by the folder tools and text saves.
PoisonableMutex& folder_write_lock();

}  // namespace quarvel
