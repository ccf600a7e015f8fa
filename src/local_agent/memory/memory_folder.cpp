/*
 * Finds a workspace's memory folder by walking two levels down from the account folder: the
 * SHA-256 hex of the workspace id, then the fixed folder name. Each level is opened without
 * following links, relative to the handle of the level above, and the handle being held is
 * replaced at each step, so the result holds only the last one. The path is built alongside from
 * the account folder's canonical path. With creation off, a missing level yields no folder rather
 * than an error.
 */
#include "local_agent/memory/memory_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/hashes.hpp"
#include "platform/dir_handles.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// Whether anything stands at the name when links are followed.
bool resolves(int parent, const std::string& name) {
  struct stat info {};
  // Flag 0 follows links, so a dangling link fails with ENOENT and counts as nothing; any other
  // failure counts as something there.
  return ::fstatat(parent, name.c_str(), &info, 0) == 0 || errno != ENOENT;
}

}  // namespace

Result<std::optional<MemoryFolder>> memory_dir(const std::filesystem::path& account_dir, std::string_view workspace_id,
                                               bool create) {
  // A relative account_dir is taken from the current directory.
  auto account = open_dir_no_follow(AT_FDCWD, account_dir.string());
  if (!account) {
    const int error = account.error();
    // Missing, a link or not a directory: the account folder itself is invalid.
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return refuse(memory_text::kAccountDirInvalid);
    return refuse(memory_text::kAccountDirUnopenable);
  }
  auto canonical = held_dir_path(account->get());
  if (!canonical) return refuse(memory_text::kAccountDirUnopenable);

  MemoryFolder folder{std::move(*canonical), std::move(*account)};
  for (const std::string& name : {sha256_hex(workspace_id), std::string(kMemoryFolderName)}) {
    folder.path /= name;
    // A level that opens exists already; only when the open fails is it made, then opened again.
    auto next = open_dir_no_follow(folder.dir.get(), name);
    if (!next && create) {
      if (!make_dir_at(folder.dir.get(), name)) return refuse(memory_text::kCreateFailed);
      next = open_dir_no_follow(folder.dir.get(), name);
    }
    if (!next) {
      const int error = next.error();
      // Without creation a level that is missing or only a dangling link means the workspace has
      // no memory yet.
      if (!create && (error == ENOENT || !resolves(folder.dir.get(), name))) return std::nullopt;
      // With creation any level still unopenable after making it is invalid.
      if (create || error == ELOOP || error == ENOTDIR) return refuse(memory_text::kFolderInvalid);
      return refuse(memory_text::kFolderUnreadable);
    }
    // Moving replaces the held handle, which closes the level above.
    folder.dir = std::move(*next);
  }
  return folder;
}

}  // namespace quarvel
