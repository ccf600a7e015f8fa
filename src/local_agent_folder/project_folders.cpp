#include "local_agent_folder/project_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
  inspected.path = std::move(canonical);
  inspected.identity = std::move(*identity);
  return inspected;
}

Result<FolderReadState> open_project_folder(const ProjectRow& row) {
  auto folder = open_folder(row.path);
  if (!folder) return fail(folder.error());
  auto identity = folder_identity(folder->get());
  if (!identity || *identity != row.identity) return moved();
  return FolderReadState{std::move(*folder), {}};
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
