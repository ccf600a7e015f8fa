#include "local_agent_folder/project_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

#include "common/text.hpp"
#include "platform/dir_handles.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> moved() { return fail(std::string(kFolderMoved)); }

// Opens a whole path as a directory, following links as any program opening it would.
Result<OwnedFd> open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return moved();
  return OwnedFd(fd);
}

// The last part of an absolute path without a trailing "/"; empty for "/".
std::string_view last_part(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

Result<std::string> folder_identity(int dir) {
  struct statfs volume {};
  struct stat info {};
  if (::fstatfs(dir, &volume) != 0 || ::fstat(dir, &info) != 0) return moved();
  return identity_from(volume, info);
}

std::string identity_from(const struct statfs& volume, const struct stat& folder) {
  // The two words in the order `stat -f` shows them.
  const std::uint64_t id = static_cast<std::uint64_t>(static_cast<std::uint32_t>(volume.f_fsid.__val[0])) << 32 |
                           static_cast<std::uint32_t>(volume.f_fsid.__val[1]);
  const auto inode = static_cast<unsigned long long>(folder.st_ino);
  if (id == 0) return std::to_string(static_cast<unsigned long long>(folder.st_dev)) + ":" + std::to_string(inode);
  return std::to_string(id) + ":" + std::to_string(inode);
}

Result<std::string> earlier_folder_identity(int dir) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return moved();
  return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

Result<InspectedFolder> inspect_folder(const std::filesystem::path& path) {
  std::string canonical;
  {
    auto picked = open_folder(path.string());
    if (!picked) return fail(picked.error());
    auto named = held_dir_path(picked->get());
    if (!named || !named->is_absolute()) return moved();
    canonical = named->string();
  }
  auto folder = open_folder(canonical);
  if (!folder) return fail(folder.error());
  const std::string_view last = last_part(canonical);
  InspectedFolder inspected;
  inspected.label = !last.empty() && is_valid_utf8(last) ? std::string(last) : std::string(kDefaultFolderLabel);
  if (!is_valid_utf8(canonical)) return fail(std::string(kFolderPathNotUtf8));
  auto identity = folder_identity(folder->get());
  if (!identity) return fail(identity.error());
  auto earlier = earlier_folder_identity(folder->get());
  if (!earlier) return fail(earlier.error());
  inspected.path = std::move(canonical);
  inspected.identity = std::move(*identity);
  inspected.earlier_identity = std::move(*earlier);
  return inspected;
}

Result<FolderReadState> open_project_folder(const ProjectRow& row) {
  auto folder = open_folder(row.path);
  if (!folder) return fail(folder.error());
  auto identity = folder_identity(folder->get());
  if (!identity) return moved();
  if (*identity != row.identity) {
    auto earlier = earlier_folder_identity(folder->get());
    if (!earlier || *earlier != row.identity) return moved();
  }
  return FolderReadState{std::move(*folder), {}};
}

void renew_project_identity(AccountConnection& connection, std::string_view workspace_id, ProjectRow& row, int dir) {
  if (!row.id) return;
  auto identity = folder_identity(dir);
  if (!identity || *identity == row.identity) return;
  auto db = connection.lock();
  if (!db) return;
  // Best effort: the folder is open and checked already; a failure only leaves the row as it was.
  auto renewed = rewrite_project_identity(**db, workspace_id, row.identity, *identity);
  if (renewed && *renewed) row.identity = std::move(*identity);
}

Json project_record(const ProjectRow& row) {
  const std::string_view path = row.path;
  const std::size_t slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view parent_name = last_part(parent);
  Json record = Json::object();
  record["id"] = row.id.value_or("");
  record["label"] = row.label;
  record["parent"] = !parent_name.empty() && is_valid_utf8(parent_name) ? Json(std::string(parent_name)) : Json(nullptr);
  return record;
}

}  // namespace quarvel
