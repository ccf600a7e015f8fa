/*
 * Runs the folder tools that a chat's model calls on a project folder. run_folder_tool resolves
 * which project of the scope the arguments name, opens its folder once under the account
 * connection's lock and keeps it in the scope. folder_tool_body then dispatches to listing,
 * search, read, write or edit. read_file records each path's SHA-256 in the folder's read_map, and
 * change_file touches an existing file only while that digest still matches its content, so a file
 * is read before it is changed and is not overwritten after an outside change. Writes hold
 * folder_write_lock and go through write_text_atomically; list_workspaces lists the scope's
 * projects and touches no folder.
 */
#include "local_agent_folder/folder_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "common/hashes.hpp"
#include "common/text.hpp"
#include "local_agent_folder/dir_listing.hpp"
#include "local_agent_folder/folder_search.hpp"
#include "local_agent_folder/project_folders.hpp"
#include "local_agent_folder/project_resolution.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// A JSON integer that is not negative (parsed ones are unsigned, built ones may be signed);
// none for -1, 1.5, "3" or null.
std::optional<std::uint64_t> count_value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// next_offset(64, 100) is 64, while next_offset(100, 100) and anything past it give null, marking
// the last page.
Json next_offset(std::uint64_t next, std::uint64_t total) { return next < total ? Json(next) : Json(nullptr); }

Result<Json> list_directory(const FolderReadState& folder, const Json& arguments) {
  const std::string path = path_or_folder(arguments);
  auto dir = open_relative_path(folder.root.get(), path);
  if (!dir) return fail(std::move(dir.error()));
  // An offset above kMaxListedEntries is refused; one past the listed entries just returns an
  // empty page.
  auto offset = optional_count_param(arguments, "offset", 0, kMaxListedEntries);
  if (!offset) return fail(std::move(offset.error()));

  auto listing = DirListing::open(dir->get());
  if (!listing) return fail(map_fs_error(listing.error()));
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::size_t seen = 0;
  bool scan_limited = false;
  for (;;) {
    auto next = listing->next();
    if (!next) {
      // A read error after kMaxListedEntries names is reported as a limited scan; any earlier
      // error fails the tool.
      if (seen < kMaxListedEntries) return fail(map_fs_error(next.error()));
      scan_limited = true;
      break;
    }
    if (!*next) break;
    // Another name after kMaxListedEntries counted means the folder holds more, so the scan stops
    // and says so.
    if (seen == kMaxListedEntries) {
      scan_limited = true;
      break;
    }
    ++seen;
    const std::string& name = **next;
    const auto info = listable_entry(dir->get(), name);
    // Names that listable_entry refuses still count toward the scan limit.
    if (!info) continue;
    if (S_ISDIR(info->st_mode)) {
      // Folders get a trailing "/" to tell them from files, and after the sorts below every folder
      // comes before every file.
      folders.push_back(name + "/");
    } else {
      files.push_back(name);
    }
  }
  // std::string compares bytes as unsigned, a prefix first.
  std::ranges::sort(folders);
  std::ranges::sort(files);
  folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));

  const std::size_t total = folders.size();
  // Clamping keeps the range valid for an offset past the end, which yields an empty page.
  const std::size_t first = std::min<std::size_t>(*offset, total);
  const std::size_t last = std::min(first + kListPage, total);
  Json page = Json::array();
  for (std::size_t i = first; i < last; ++i) page.push_back(std::move(folders[i]));
  // nextOffset is the offset plus one page while entries remain past it, and truncated also
  // reports a cut-short scan.
  const std::uint64_t after = *offset + kListPage;
  return Json{{"path", path},
              {"count", last - first},
              {"results", std::move(page)},
              {"truncated", scan_limited || after < total},
              {"nextOffset", next_offset(after, total)},
              {"scanLimited", scan_limited}};
}

// The folder that holds the path's last part, and that part.
struct Target {
  OwnedFd dir;
  std::string name;
};

Result<Target> open_target(const FolderReadState& folder, std::string_view path, bool create) {
  auto parts = split_relative_path(path);
  if (!parts) return fail(std::move(parts.error()));
  // Every part but the last names a folder to open, made on the way when create is set; the last
  // part is the entry to act on.
  auto dir = open_folder_path(folder.root.get(), std::span(*parts).first(parts->size() - 1), create);
  if (!dir) return fail(std::move(dir.error()));
  return Target{std::move(*dir), std::move(parts->back())};
}

Result<Json> read_file(FolderReadState& folder, const Json& arguments) {
  auto path = require_text_param(arguments, "path");
  if (!path) return fail(std::move(path.error()));
  auto target = open_target(folder, *path, false);
  if (!target) return fail(std::move(target.error()));
  // The whole file is read, up to kMaxFolderTextBytes, before paging, because the digest stored
  // below covers the full text.
  auto read = read_utf8_text(target->dir.get(), target->name, kMaxFolderTextBytes);
  if (!read) return fail(std::move(read.error()));
  auto offset = optional_count_param(arguments, "offset", 0, kMaxFolderTextBytes);
  if (!offset) return fail(std::move(offset.error()));
  auto limit = optional_count_param(arguments, "limit", kMaxReadChars, kMaxReadChars);
  if (!limit) return fail(std::move(limit.error()));
  // A zero limit would return nothing and a nextOffset equal to the offset, so paging could never
  // advance.
  if (*limit == 0) return refuse(kLimitAtLeastOne);

  const std::string_view text = read->text;
  std::size_t pos = 0;
  // offset and limit count characters, not bytes: "héllo" with offset 1 and limit 2 gives "él" and
  // a nextOffset of 3.
  for (std::uint64_t skipped = 0; skipped < *offset && pos < text.size(); ++skipped) next_char(text, pos);
  const std::size_t begin = pos;
  for (std::uint64_t taken = 0; taken < *limit && pos < text.size(); ++taken) next_char(text, pos);
  const bool more = pos < text.size();

  // The digest of the whole file is stored even when only part was returned; change_file checks
  // against it later.
  folder.read_map.insert_or_assign(*path, read->sha256);
  return Json{{"path", *path},
              {"content", std::string(text.substr(begin, pos - begin))},
              {"bytes", text.size()},
              {"nextOffset", more ? Json(*offset + *limit) : Json(nullptr)}};
}

std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes after each match, so matches do not overlap: "aa" in "aaa" counts once.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // It replaces the same non-overlapping matches that count_occurrences counts, so the size check
  // in edited_text holds for this result.
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The text an edit leaves, from the file's current text.
Result<std::string> edited_text(std::string_view current, const Json& arguments) {
  auto old_string = require_text_param(arguments, "old_string");
  if (!old_string) return fail(std::move(old_string.error()));
  auto new_string = require_text_param(arguments, "new_string");
  if (!new_string) return fail(std::move(new_string.error()));
  // An empty old_string would match everywhere, and an identical new_string would change nothing,
  // so both are refused.
  if (old_string->empty() || *old_string == *new_string) return refuse(kEditNeedsText);
  const std::size_t n = count_occurrences(current, *old_string);
  const auto replace_every = arguments.find("replace_all");
  const bool every = replace_every != arguments.end() && replace_every->is_boolean() && replace_every->get<bool>();
  // Unless replace_all is true, old_string must occur exactly once.
  if (n == 0 || (n > 1 && !every)) return refuse(kEditNoUniqueMatch);
  // The current text is at most 2 MiB, so what stays of it fits; n copies of the new text
  // are compared without multiplying them out.
  const std::size_t kept = current.size() - n * old_string->size();
  // Example: with 1000 bytes kept, a 10-byte new text may occur at most (kMaxFolderTextBytes -
  // 1000) / 10 times; dividing avoids computing n times the size.
  if (!new_string->empty() && n > (kMaxFolderTextBytes - kept) / new_string->size()) return refuse(kEditTooLarge);
  return replace_all(current, *old_string, *new_string);
}

Result<Json> change_file(FolderReadState& folder, const Json& arguments, bool whole) {
  auto path = require_text_param(arguments, "path");
  if (!path) return fail(std::move(path.error()));
  // Only write makes missing folders.
  auto target = open_target(folder, *path, whole);
  if (!target) return fail(std::move(target.error()));
  const int dir = target->dir.get();

  // The lock is taken before the file is looked up and compared, so the check and the write below
  // see no other write made under this lock in between.
  auto writing = folder_write_lock().lock();
  if (!writing) return refuse(kFolderWriteUnavailable);

  std::optional<TextRead> unchanged;
  const auto known = folder.read_map.find(*path);
  auto found = system_folder_ops().lookup(dir, target->name);
  if (!found) {
    // Only write may create a file, and only one never recorded in read_map; a recorded path that
    // is now missing counts as changed.
    const bool new_file = whole && found.error() == ENOENT && known == folder.read_map.end();
    if (!new_file) {
      if (found.error() != ENOENT) return fail(map_fs_error(found.error()));
      return refuse(kFileChanged);
    }
  } else {
    // An existing file must have been read or written through this folder state first.
    if (known == folder.read_map.end()) return refuse(kReadFirst);
    auto current = read_utf8_text(dir, target->name, kMaxFolderTextBytes);
    if (!current) return fail(std::move(current.error()));
    // A digest that differs from the last read or write means the file changed since, and it must
    // be read again.
    if (current->sha256 != known->second) return refuse(kFileChanged);
    if (current->read_only) return refuse(kFileReadOnly);
    unchanged = std::move(*current);
  }

  Result<std::string> text = whole ? require_text_param(arguments, "content")
                                   : edited_text(unchanged ? std::string_view(unchanged->text) : "", arguments);
  if (!text) return fail(std::move(text.error()));
  // Both write content and edit results are held to kMaxFolderTextBytes and may hold no NUL byte.
  if (text->size() > kMaxFolderTextBytes || text->find('\0') != std::string::npos) return refuse(kWriteTooLarge);
  if (Status written = write_text_atomically(dir, target->name, unchanged ? &*unchanged : nullptr, *text); !written) {
    return fail(std::move(written.error()));
  }
  // Storing the written text's digest lets the same file be edited again without reading it first.
  folder.read_map.insert_or_assign(*path, sha256_digest(*text));
  return Json{{"path", *path}, {"bytes", text->size()}};
}

Result<Json> list_workspaces(const ChatProjectScope& scope, AccountConnection& connection,
                             std::string_view workspace_id, const Json& arguments) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  // When the scope does not cover all projects, the tool is refused instead of listing.
  if (!scope.all_projects) return refuse(kProjectFixed);
  auto rows = list_projects_rows(**db, workspace_id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<const ProjectRow*> kept;
  for (const ProjectRow& row : *rows) {
    // Only stored rows with an id that also appear in scope.projects are kept, in the order
    // list_projects_rows gives.
    const bool in_scope =
        row.id && std::ranges::any_of(scope.projects, [&](const ProjectRow& usable) { return usable.id == row.id; });
    if (in_scope) kept.push_back(&row);
  }
  // An offset that is not a count starts at the first project.
  std::uint64_t offset = 0;
  const auto member = arguments.is_object() ? arguments.find("offset") : arguments.end();
  if (member != arguments.end()) offset = count_value(*member).value_or(0);
  // Past the end nothing follows, and offset + 64 cannot wrap around.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kept.size()));
  const std::size_t after = std::min(first + kWorkspacesPage, kept.size());
  Json projects = Json::array();
  for (std::size_t i = first; i < after; ++i) projects.push_back(project_record(*kept[i]));
  return Json{{"count", after - first},
              {"projects", std::move(projects)},
              {"nextOffset", next_offset(first + kWorkspacesPage, kept.size())}};
}

}  // namespace

std::string path_or_folder(const Json& arguments) {
  const auto member = arguments.is_object() ? arguments.find("path") : arguments.end();
  // A missing or non-string path, or arguments that are not an object, mean the folder itself,
  // ".".
  return member != arguments.end() && member->is_string() ? member->get<std::string>() : ".";
}

Result<std::string> require_text_param(const Json& arguments, std::string_view name) {
  const auto member = arguments.is_object() ? arguments.find(name) : arguments.end();
  // The error text is kMissingTextParam followed by the parameter's name.
  if (member == arguments.end() || !member->is_string())
    return fail(std::string(kMissingTextParam) + std::string(name));
  return member->get<std::string>();
}

Result<std::uint64_t> optional_count_param(const Json& arguments, std::string_view name, std::uint64_t fallback,
                                           std::uint64_t maximum) {
  const auto member = arguments.is_object() ? arguments.find(name) : arguments.end();
  // Only an absent member takes the fallback; a present null, string or negative number is
  // refused.
  if (member == arguments.end()) return fallback;
  const auto count = count_value(*member);
  if (count && *count <= maximum) return *count;
  return fail(std::string(name) + std::string(kCountOutOfRange));
}

Result<Json> folder_tool_body(FolderReadState& folder, FolderTool tool, const Json& arguments) {
  switch (tool) {
    case FolderTool::list_directory:
      return list_directory(folder, arguments);
    case FolderTool::glob:
      return glob_in_folder(folder, arguments);
    case FolderTool::grep:
      return grep_in_folder(folder, arguments);
    case FolderTool::read:
      return read_file(folder, arguments);
    case FolderTool::write:
      return change_file(folder, arguments, true);
    case FolderTool::edit:
      return change_file(folder, arguments, false);
    case FolderTool::list_workspaces:
      // run_folder_tool handles list_workspaces before calling here, since it needs the connection
      // rather than a folder; here it falls through to the refusal.
      break;
  }
  return refuse(kUnknownFolderTool);
}

Result<Json> run_folder_tool(ChatProjectScope& scope, AccountConnection& connection, std::string_view workspace_id,
                             FolderTool tool, const Json& arguments) {
  if (tool == FolderTool::list_workspaces) return list_workspaces(scope, connection, workspace_id, arguments);
  std::size_t index = 0;
  bool opened_now = false;
  {
    auto db = connection.lock();
    if (!db) return fail(std::move(db.error()));
    // The result indexes scope.projects, and scope.folders is read and filled at the same index.
    auto resolved = resolve_project_argument(scope.projects, **db, workspace_id, arguments);
    if (!resolved) return fail(std::move(resolved.error()));
    index = *resolved;
    // Opened under the lock: a further project of an identity is checked against the others.
    if (!scope.folders[index]) {
      auto opened = open_stored_project(**db, workspace_id, scope.projects[index]);
      if (!opened) return fail(std::move(opened.error()));
      scope.folders[index] = std::move(*opened);
      opened_now = true;
    }
  }
  ProjectRow& project = scope.projects[index];
  std::optional<FolderReadState>& slot = scope.folders[index];
  // renew_project_identity gets the connection itself, not the locked handle, and runs after the
  // block above has released the lock.
  if (opened_now) renew_project_identity(connection, workspace_id, project, slot->root.get());
  auto result = folder_tool_body(*slot, tool, arguments);
  // A failed tool returns its error without the project fields.
  if (!result) return result;
  (*result)["project"] = project.label;
  (*result)["projectId"] = project.id ? Json(*project.id) : Json(nullptr);
  return result;
}

}  // namespace quarvel
