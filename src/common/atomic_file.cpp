/*
 * Replaces files by writing a temporary copy and renaming it over the target. A unique hidden file
 * beside the target is fully written, fsynced and closed by write_sync_close, then renamed over
 * the target, and the folder is fsynced unless the caller takes that on. Every file system call
 * goes through FileOps; the overloads without one use system_file_ops. write_chosen_file wraps the
 * same path with link resolution, a write-permission check and restoration of the old mode.
 */
#include "common/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_ops.hpp"

namespace quarvel {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  // A bare name such as "notes.txt" has an empty parent, so "." serves both for the temporary file
  // and for the folder fsync.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status sync_folder_at(FileOps& ops, const std::string& folder) {
  auto fd = ops.open_folder(folder);
  if (!fd) return fail(fd.error());
  Status status = ops.sync(*fd, folder);
  // Close runs even after a failed fsync, so the descriptor is not left open.
  Status closed = ops.close(*fd, folder);
  // The fsync error wins when there is one; otherwise the close result is returned.
  return status ? closed : status;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_file_atomically(target, bytes, system_file_ops());
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, FileOps& ops) {
  return write_file_atomically(target, bytes, ops, FolderSync::after_rename);
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, FileOps& ops,
                             FolderSync folder_sync) {
  const std::string folder = folder_of(target).string();
  // For "/data/notes.txt" the template is "/data/.notes.txt.tmp-XXXXXX", which create_unique turns
  // into a unique name.
  std::string temp = (folder_of(target) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  auto fd = ops.create_unique(temp);
  if (!fd) return fail(fd.error());

  Status status = write_sync_close(ops, *fd, bytes, temp);
  // Renamed only after the bytes are synced and closed, so the target never names a partly written
  // file.
  if (status) status = ops.rename(temp, target.string());
  if (!status) {
    (void)ops.remove(temp);  // best effort: the first failure is the one worth reporting
    return status;
  }
  if (folder_sync == FolderSync::by_caller) return {};
  return sync_folder_at(ops, folder);
}

Status write_file_atomically_at(int dir, const std::string& name, std::string_view bytes, FileOps& ops,
                                FolderSync folder_sync, const std::string& folder) {
  std::string temp = "." + name + ".tmp-XXXXXX";
  auto fd = ops.create_unique_at(dir, temp, folder);
  if (!fd) return fail(fd.error());

  // This joined path only names the file in error texts; the file itself was opened relative to
  // dir.
  Status status = write_sync_close(ops, *fd, bytes, folder + "/" + temp);
  if (status) status = ops.rename_at(dir, temp, name, folder);
  if (!status) {
    (void)ops.remove_at(dir, temp, folder);  // best effort: the first failure is the one worth reporting
    return status;
  }
  if (folder_sync == FolderSync::by_caller) return {};
  // Syncs through the descriptor rather than reopening the folder by name.
  return ops.sync(dir, folder);
}

Status write_chosen_file(const std::filesystem::path& target, std::string_view bytes) {
  return write_chosen_file(target, bytes, system_file_ops());
}

Status write_chosen_file(const std::filesystem::path& target, std::string_view bytes, FileOps& ops) {
  std::filesystem::path path = target;
  std::error_code error;
  // Only a link at target is resolved: weakly_canonical yields the file it names, so the link
  // survives and its destination is replaced.
  if (std::filesystem::is_symlink(path, error)) {
    path = std::filesystem::weakly_canonical(path, error);
    if (error) return fail(system_error_text("resolve", target.string(), error.value()));
  }
  // Default for a new file; for an existing file, masking with 07777 keeps all permission bits,
  // including setuid, setgid and sticky.
  mode_t mode = 0644;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    // Refuses an existing file the user cannot write before any temporary file exists; errno from
    // access forms the message.
    if (::access(path.c_str(), W_OK) != 0) return fail(system_error_text("open", path.string(), errno));
    mode = existing.st_mode & 07777;
  }
  if (Status written = write_file_atomically(path, bytes, ops); !written) return written;
  // The atomic write leaves mode 0600, so the old or default mode is set back; if chmod fails, the
  // file already holds the new bytes.
  if (::chmod(path.c_str(), mode) != 0) return fail(system_error_text("chmod", path.string(), errno));
  return {};
}

Status write_sync_close(FileOps& ops, int fd, std::string_view bytes, const std::string& path) {
  Status status;
  // write_some may write fewer bytes than asked, so the loop advances by what was written until
  // nothing remains or a write fails.
  while (status && !bytes.empty()) {
    auto written = ops.write_some(fd, bytes, path);
    if (!written) status = fail(written.error());
    else bytes.remove_prefix(*written);
  }
  if (status) status = ops.sync(fd, path);
  // Closed on every path, and the first failure is the one returned.
  Status closed = ops.close(fd, path);
  return status ? closed : status;
}

Status sync_folder(const std::filesystem::path& folder, FileOps& ops) { return sync_folder_at(ops, folder.string()); }

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace(from, to, system_file_ops());
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, FileOps& ops) {
  return ops.rename_no_replace(from.string(), to.string());
}

}  // namespace quarvel
