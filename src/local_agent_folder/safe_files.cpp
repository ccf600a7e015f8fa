/*
 * Opens and changes files below an open folder descriptor. Every file-system call goes through
 * FolderOps, relative to a descriptor rather than a whole path. open_regular_file refuses anything
 * that is not a regular file with a single link. read_limited reads up to a size cap and also
 * catches a file that grows while it is read. write_text_atomically writes a temporary file, then
 * either adds the target name or, for a rewrite, replaces the target only while its hash still
 * matches what the caller read.
 */
#include "local_agent_folder/safe_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/hashes.hpp"
#include "common/heap_reuse.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any editor's new file
constexpr mode_t kPermissionBits = 0777;

// errno values become user texts through map_fs_error.
std::unexpected<std::string> fs_failure(int error_number) { return fail(map_fs_error(error_number)); }

Status write_all(FolderOps& ops, int fd, std::string_view bytes) {
  // write_some may take only part of the bytes, so the loop drops what was written until nothing
  // is left.
  while (!bytes.empty()) {
    auto written = ops.write_some(fd, bytes);
    if (!written) return fs_failure(written.error());
    bytes.remove_prefix(*written);
  }
  return {};
}

// Steps 2 to 8 of a write, on the open temporary file; the caller removes it afterwards.
Status fill_and_name(FolderOps& ops, int dir, const std::string& temp, OwnedFd file, const std::string& name,
                     const TextRead* unchanged, std::string_view bytes) {
  if (Status written = write_all(ops, file.get(), bytes); !written) return written;
  // A rewrite's file was created with mode 0600; it takes the old file's permission bits only now
  // that its content is complete.
  if (unchanged) {
    if (auto moded = ops.change_mode(file.get(), unchanged->mode & kPermissionBits); !moded) {
      return fs_failure(moded.error());
    }
  }
  // The content is on disk before any name points to it.
  if (auto synced = ops.sync(file.get()); !synced) return fs_failure(synced.error());
  if (auto closed = ops.close(std::move(file)); !closed) return fs_failure(closed.error());

  if (!unchanged) {
    // If add_name reports EEXIST, map_fs_error turns it into kFileChanged.
    if (auto named = ops.add_name(dir, temp, name); !named) return fs_failure(named.error());
    return {};
  }
  // A rewrite first reads the target again. If its SHA-256 differs from the one the caller read,
  // the file was changed since that read, and kFileChanged is returned instead of overwriting
  // those changes.
  auto current = read_utf8_text(dir, name, kMaxCheckedReread, ops);
  if (!current) return fail(current.error());
  if (current->sha256 != unchanged->sha256) return fail(std::string(kFileChanged));
  if (auto replaced = ops.replace(dir, temp, name); !replaced) return fs_failure(replaced.error());
  return {};
}

}  // namespace

std::string map_fs_error(int error_number) {
  // Several errno values share one text, and any value not listed gives kFsAccessFailed.
  switch (error_number) {
    case ENOENT:
      return std::string(kFsNotFound);
    case EACCES:
    case EPERM:
    case ELOOP:
      return std::string(kFsNoPermissionOrLink);
    case EEXIST:
      return std::string(kFileChanged);
    default:
      return std::string(kFsAccessFailed);
  }
}

Result<OwnedFd> open_relative_path(int folder, std::string_view path, FolderOps& ops) {
  // split_relative_path refuses ".", so the folder itself is asked for by that exact text and
  // handed back as a new descriptor that the caller owns.
  if (path == ".") {
    auto copy = ops.duplicate(folder);
    if (!copy) return fs_failure(copy.error());
    return std::move(*copy);
  }
  auto parts = split_relative_path(path);
  if (!parts) return fail(parts.error());
  return open_folder_path(folder, *parts, /*create=*/false, ops);
}

Result<OwnedFd> open_folder_path(int dir, std::span<const std::string> parts, bool create, FolderOps& ops) {
  // The parts are checked here too, since callers may pass parts that did not come through
  // split_relative_path.
  for (const std::string& part : parts) {
    if (!valid_path_part(part)) return fail(std::string(kRelativePathInvalid));
  }
  // The usual case in one call; any failure takes the walk below, which makes what is
  // missing and tells a link from a missing folder.
  if (!parts.empty()) {
    std::string path = parts.front();
    for (const std::string& part : parts.subspan(1)) path += "/" + part;
    if (auto folder = ops.open_dir_beneath(dir, path)) return std::move(*folder);
  }
  // With no parts the loop below does nothing and a duplicate of dir is returned.
  auto current = ops.duplicate(dir);
  if (!current) return fs_failure(current.error());
  for (const std::string& part : parts) {
    auto entry = ops.lookup(current->get(), part);
    if (!entry) {
      // A missing part is made only when create is set and the lookup failed with ENOENT. EEXIST
      // from make_dir is accepted because the folder may have appeared since the lookup, and the
      // open below still checks what is there.
      if (!create || entry.error() != ENOENT) return fs_failure(entry.error());
      if (auto made = ops.make_dir(current->get(), part); !made && made.error() != EEXIST) {
        return fs_failure(made.error());
      }
    } else if (!S_ISDIR(entry->st_mode)) {
      return fail(std::string(kFolderPathHasLink));  // a link reports itself, not its target
    }
    auto next = ops.open_dir(current->get(), part);
    if (!next) return fs_failure(next.error());
    *current = std::move(*next);
  }
  return std::move(*current);
}

Result<OwnedFd> open_regular_file(int dir, const std::string& name, FolderOps& ops) {
  if (!valid_path_part(name)) return fail(std::string(kRelativePathInvalid));
  // The entry is looked at first, so a link, a folder or a device is refused without being opened.
  auto entry = ops.lookup(dir, name);
  if (!entry) return fs_failure(entry.error());
  if (!S_ISREG(entry->st_mode)) return fail(std::string(kNotPlainFile));
  auto file = ops.open_file(dir, name);
  if (!file) return fs_failure(file.error());
  // Judged by what was opened: the entry may have been swapped since the lookup.
  auto opened = ops.stat_open(file->get());
  if (!opened) return fs_failure(opened.error());
  // A link count above 1 means the file has another name, possibly outside the folder, so it is
  // refused.
  if (!S_ISREG(opened->st_mode) || opened->st_nlink != 1) return fail(std::string(kLinkOrSpecialFile));
  return std::move(*file);
}

Result<OwnedFd> open_file_in_folder(int folder, std::string_view path, FolderOps& ops) {
  auto parts = split_relative_path(path);
  if (!parts) return fail(parts.error());
  // split_relative_path never returns an empty list, so back() exists: the last part is the file
  // name and the rest lead to its folder.
  const std::string name = std::move(parts->back());
  parts->pop_back();
  auto dir = open_folder_path(folder, *parts, /*create=*/false, ops);
  if (!dir) return fail(dir.error());
  return open_regular_file(dir->get(), name, ops);
}

Result<std::string> read_limited(OwnedFd file, std::size_t limit, FolderOps& ops) {
  auto info = ops.stat_open(file.get());
  if (!info) return fs_failure(info.error());
  // A negative size counts as 0. The buffer starts at size + 1 so that the end of a file of the
  // reported size is seen: with limit 100 and size 10, room is 11, the read stops at 10 bytes, got
  // < room, and the loop ends.
  const auto size = static_cast<std::size_t>(std::max<off_t>(info->st_size, 0));
  if (size > limit) return fail(std::string(kReadLimitExceeded));
  // One byte past the limit is enough to see that the file grew.
  const std::size_t most = limit + 1;
  std::string bytes;
  std::size_t got = 0;
  std::size_t room = std::min(size + 1, most);
  for (;;) {
    // The buffer is read into as it stands: not zeroed first, and on huge pages where it is
    // large (a fresh page costs a fault each).
    Status read;
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
      prefer_huge_pages(data, room);
      while (got < room) {
        auto n = ops.read_some(file.get(), std::span<char>(data + got, room - got));
        if (!n) {
          read = fs_failure(n.error());
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      // resize_and_overwrite keeps only got bytes, so a short read leaves no unread tail in the
      // string.
      return got;
    });
    if (!read) return fail(read.error());
    // While the file keeps giving bytes, room doubles up to limit + 1. A file grown from 10 to 150
    // bytes fills 11, 22, 44, 88 and then 101 bytes, and got 101 > 100 gives kFileGrewPastLimit.
    if (got < room || room == most) break;
    room = std::min(room * 2, most);
  }
  if (got > limit) return fail(std::string(kFileGrewPastLimit));
  return bytes;
}

Result<std::string> read_text_in_folder(int folder, std::string_view path, std::size_t limit, FolderOps& ops) {
  auto file = open_file_in_folder(folder, path, ops);
  if (!file) return fail(file.error());
  return read_limited(std::move(*file), limit, ops);
}

Result<TextRead> read_utf8_text(int dir, const std::string& name, std::size_t limit, FolderOps& ops) {
  auto file = open_regular_file(dir, name, ops);
  if (!file) return fail(file.error());
  // The mode is read from the descriptor being read, before read_limited takes ownership of it.
  auto info = ops.stat_open(file->get());
  if (!info) return fs_failure(info.error());
  auto bytes = read_limited(std::move(*file), limit, ops);
  if (!bytes) return fail(bytes.error());
  // A NUL byte marks the file as not text, and this check comes before the UTF-8 check.
  if (bytes->find('\0') != std::string::npos) return fail(std::string(kNotTextOrTooLarge));
  TextRead read;
  read.sha256 = sha256_digest(*bytes);
  if (!is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8Text));
  read.text = std::move(*bytes);
  // Read-only means the owner's write bit is clear; mode keeps the permission bits that a later
  // rewrite restores.
  read.read_only = (info->st_mode & S_IWUSR) == 0;
  read.mode = info->st_mode & kPermissionBits;
  return read;
}

Status write_text_atomically(int dir, const std::string& name, const TextRead* unchanged, std::string_view bytes,
                             FolderOps& ops) {
  if (!valid_path_part(name)) return fail(std::string(kRelativePathInvalid));
  // A fresh UUID in the name keeps concurrent writes in one folder from sharing a temporary file.
  const std::string temp = std::string(kTemporaryNamePrefix) + new_uuid_text() + ".tmp";
  // A rewrite starts private and takes the old file's mode once its content is complete.
  auto file = ops.create_new(dir, temp, unchanged ? 0600 : kNewFileMode);
  if (!file) return fs_failure(file.error());
  Status result = fill_and_name(ops, dir, temp, std::move(*file), name, unchanged, bytes);
  // On failure the temporary name is removed. An error from that removal is ignored, so the first
  // failure is the one returned.
  if (!result) {
    (void)ops.remove(dir, temp);
    return result;
  }
  (void)ops.sync(dir);
  return result;
}

PoisonableMutex& folder_write_lock() {
  // A function-local static: one lock for the whole process, made on first use.
  static PoisonableMutex lock;
  return lock;
}

}  // namespace quarvel
