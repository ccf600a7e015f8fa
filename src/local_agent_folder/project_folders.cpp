#include "local_agent_folder/project_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/ids.hpp"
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

std::string earlier_identity_from(const struct stat& folder) {
  return std::to_string(static_cast<unsigned long long>(folder.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(folder.st_ino));
}

// The last part of an absolute path without a trailing "/"; empty for "/".
std::string_view last_part(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

Result<std::string> folder_identity(int dir) {
  auto seen = stat_folder(dir);
  if (!seen) return moved();
  return identity_from(seen->volume, seen->folder);
}

std::string identity_from(const struct statfs& volume, const struct stat& folder) {
  // The two words in the order `stat -f` shows them.
  const std::uint64_t id = static_cast<std::uint64_t>(static_cast<std::uint32_t>(volume.f_fsid.__val[0])) << 32 |
                           static_cast<std::uint32_t>(volume.f_fsid.__val[1]);
  if (id == 0) return earlier_identity_from(folder);
  return std::to_string(id) + ":" + std::to_string(static_cast<unsigned long long>(folder.st_ino));
}

Result<std::string> earlier_folder_identity(int dir) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return moved();
  return earlier_identity_from(info);
}

std::optional<FolderStat> stat_folder(int dir) {
  FolderStat seen;
  if (::fstatfs(dir, &seen.volume) != 0 || ::fstat(dir, &seen.folder) != 0) return std::nullopt;
  return seen;
}

std::optional<FolderStat> look_at_folder(const std::string& path) {
  auto folder = open_folder(path);
  if (!folder) return std::nullopt;
  return stat_folder(folder->get());
}

std::string_view identity_key(std::string_view stored) {
  const std::size_t first = stored.find(':');
  if (first == std::string_view::npos) return stored;
  return stored.substr(0, stored.find(':', first + 1));
}

bool identity_matches(std::string_view stored, const FolderStat& now) {
  return identity_key(stored) == identity_from(now.volume, now.folder) || stored == earlier_identity_from(now.folder);
}

ProjectChoice choose_project(const FolderStat& picked, const std::vector<StoredFolder>& stored,
                             std::string_view new_id) {
  const std::string identity = identity_from(picked.volume, picked.folder);
  const std::string earlier = earlier_identity_from(picked.folder);
  // The order ties are settled in: the bare identity, further projects by id, the earlier form.
  auto rank = [&](const ProjectRow& row) -> int {
    if (row.identity == identity) return 0;
    if (identity_key(row.identity) == identity) return 1;
    if (row.identity == earlier) return 2;
    return 3;  // not a project of this folder's identity
  };
  auto before = [&](std::size_t a, std::size_t b) {
    const int rank_a = rank(stored[a].row);
    const int rank_b = rank(stored[b].row);
    if (rank_a != rank_b) return rank_a < rank_b;
    return stored[a].row.id.value_or("") < stored[b].row.id.value_or("");
  };
  std::optional<std::size_t> same;
  std::optional<std::size_t> moved_from;
  bool identity_taken = false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const int kind = rank(stored[i].row);
    if (kind == 3) continue;
    identity_taken = identity_taken || kind == 0;
    const std::optional<FolderStat>& now = stored[i].now;
    if (kind == 2) {
      // The earlier form names a device number and an inode, both reused (the same loop or USB
      // slot, the first folders of each new file system): only the very folder picked, reached
      // at the row's own path, is that project. Anything else leaves the row as it is.
      const bool reached = now && now->folder.st_dev == picked.folder.st_dev &&
                           now->folder.st_ino == picked.folder.st_ino &&
                           identity_from(now->volume, now->folder) == identity;
      if (reached && (!same || before(i, *same))) same = i;
      continue;
    }
    if (now && identity_from(now->volume, now->folder) == identity) {
      // There now: the same folder on the same device, else a copy beside it.
      if (now->folder.st_dev == picked.folder.st_dev && (!same || before(i, *same))) same = i;
    } else if (!moved_from || before(i, *moved_from)) {
      moved_from = i;
    }
  }
  const std::optional<std::size_t> project = same ? same : moved_from;
  if (project && rank(stored[*project].row) != 2) return ProjectChoice{project, stored[*project].row.identity};
  // A new project, or one stored in the earlier form: the bare identity while it is free.
  if (!identity_taken) return ProjectChoice{project, identity};
  const std::string id = project ? stored[*project].row.id.value_or("") : std::string(new_id);
  return ProjectChoice{project, identity + ":" + id};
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
  auto seen = stat_folder(folder->get());
  if (!seen) return moved();
  inspected.path = std::move(canonical);
  inspected.identity = identity_from(seen->volume, seen->folder);
  inspected.earlier_identity = earlier_identity_from(seen->folder);
  inspected.seen = *seen;
  return inspected;
}

Result<FolderReadState> open_project_folder(const ProjectRow& row) {
  auto folder = open_folder(row.path);
  if (!folder) return fail(folder.error());
  auto seen = stat_folder(folder->get());
  if (!seen || !identity_matches(row.identity, *seen)) return moved();
  return FolderReadState{std::move(*folder), {}};
}

Result<FolderReadState> open_stored_project(SqliteDb& db, std::string_view workspace_id, const ProjectRow& row) {
  auto opened = open_project_folder(row);
  if (!opened) return opened;
  const std::string_view key = identity_key(row.identity);
  if (!row.id || key == row.identity) return opened;
  auto sharing = projects_of_identity(db, workspace_id, key);
  if (!sharing) return fail(sharing.error());
  auto seen = stat_folder(opened->root.get());
  if (!seen) return moved();
  std::vector<StoredFolder> stored;
  for (ProjectRow& other : *sharing) {
    // This project's folder is the one just opened; the others are looked at where they are.
    std::optional<FolderStat> now = other.id == row.id ? seen : look_at_folder(other.path);
    stored.push_back(StoredFolder{std::move(other), std::move(now)});
  }
  const ProjectChoice owner = choose_project(*seen, stored, "");
  if (!owner.project || stored[*owner.project].row.id != row.id) return moved();
  return opened;
}

Result<std::string> add_project_folder(SqliteDb& db, std::string_view workspace_id, const InspectedFolder& folder) {
  auto transaction = SqliteTransaction::begin_immediate(db);
  if (!transaction) return fail(transaction.error());
  auto rows = projects_of_identity(db, workspace_id, folder.identity, folder.earlier_identity);
  if (!rows) return fail(rows.error());
  std::vector<StoredFolder> stored;
  for (ProjectRow& row : *rows) {
    std::optional<FolderStat> now = look_at_folder(row.path);
    stored.push_back(StoredFolder{std::move(row), std::move(now)});
  }
  const std::string new_id = new_uuid_text();
  const ProjectChoice choice = choose_project(folder.seen, stored, new_id);
  if (choice.project && stored[*choice.project].row.identity != choice.identity) {
    // An earlier-form row takes its identity now, so the statement below finds it.
    auto renewed = rewrite_project_identity(db, workspace_id, stored[*choice.project].row.identity, choice.identity);
    if (!renewed) return fail(renewed.error());
  }
  auto id = store_project_row(db, workspace_id, new_id, folder.label, folder.path, choice.identity);
  if (!id) return fail(id.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return id;
}

void renew_project_identity(AccountConnection& connection, std::string_view workspace_id, ProjectRow& row, int dir) {
  if (!row.id) return;
  auto identity = folder_identity(dir);
  if (!identity || identity_key(row.identity) == *identity) return;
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
