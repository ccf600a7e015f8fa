#include "store/markdown_mirror.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/detached_thread.hpp"
#include "common/file_ops.hpp"
#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "common/owned_fd.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kSlugChars = 24;
// Items written before their folders are fsynced and the batch is listed in one
// transaction: one folder sync and one commit per batch instead of one per item.
constexpr std::size_t kBatchItems = 256;
constexpr std::size_t kMirrorStackBytes = 1024 * 1024;

bool is_slug_char(UChar32 c) {
  if (c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// An item kind of local_file_exports and how to find and write its items.
enum class ItemKind { draft, run };

std::string_view kind_name(ItemKind kind) { return kind == ItemKind::draft ? "draft" : "run"; }

std::string pending_sql(ItemKind kind) {
  const std::string inner = kind == ItemKind::draft
                                ? "SELECT id, workspace_id, revision FROM documents"
                                : "SELECT id, workspace_id, 1 AS revision FROM agent_runs "
                                  "WHERE status='completed' AND result IS NOT NULL";
  return "SELECT id, workspace_id, revision FROM (" + inner +
         ") s WHERE NOT EXISTS\n                "
         "(SELECT 1 FROM local_file_exports e WHERE e.kind=?1 AND e.id=s.id AND e.revision=s.revision)";
}

struct PendingItem {
  std::string id;
  std::string workspace_id;
  std::int64_t revision = 0;
};

// A new file written beside its target, not yet flushed or renamed.
struct StagedFile {
  std::filesystem::path target;
  std::string temp;
};

// An item whose files are staged (or already there), and the folders whose fsync makes
// its names durable.
struct StagedItem {
  const PendingItem* item;
  std::vector<StagedFile> files;
  std::vector<std::filesystem::path> folders;
};

void report(const std::string& text) {
  const std::string line = std::string(kMirrorRetryNotice) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_item(ItemKind kind, const PendingItem& item, const std::string& text) {
  report(text + "（" + std::string(kind_name(kind)) + " " + export_dir_name(item.id) + " v" +
         std::to_string(item.revision) + "）");
}

Status lstat_error(const std::filesystem::path& path) {
  return fail(system_error_text("lstat", path.string(), errno));
}

// Whether a file is already at a target: anything there that is neither a directory nor a
// link counts (and is never touched); a directory or link gives kMirrorFileTaken.
Result<bool> already_there(const std::filesystem::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(system_error_text("lstat", target.string(), errno));
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return fail(std::string(kMirrorFileTaken));
  return true;
}

// ".NAME.md.tmp-XXXXXX", NAME not empty and the X's ASCII letters or digits: the name a file
// is staged under beside its target (stage_file, mkostemp).
bool is_staged_name(std::string_view name) {
  constexpr std::string_view kTail = ".md.tmp-";
  constexpr std::size_t kUnique = 6;
  if (name.size() < 2 + kTail.size() + kUnique || name.front() != '.') return false;
  const std::string_view unique = name.substr(name.size() - kUnique);
  const bool letters_or_digits = std::all_of(unique.begin(), unique.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return letters_or_digits && name.substr(name.size() - kUnique - kTail.size(), kTail.size()) == kTail;
}

// A folder below `parent`, opened without following a link at its own level; none when it
// is missing, a link or no folder.
OwnedFd open_folder_at(int parent, const char* name) {
  return OwnedFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder but "." and "..".
std::vector<std::string> entries_of(int folder) {
  std::vector<std::string> names;
  OwnedFd listing(::dup(folder));
  if (!listing) return names;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return names;
  listing.release();  // the DIR owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the staged files a pass that was stopped dead left in one folder: regular files
// of that exact name form only, never what a link points to.
void remove_staged_files(int folder) {
  for (const std::string& name : entries_of(folder)) {
    if (!is_staged_name(name)) continue;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      (void)::unlinkat(folder, name.c_str(), 0);
    }
  }
}

// What a pass stopped dead (the process killed) left staged: in each workspace's drafts
// folder and in each run's folder below the account's mirror folder.
void remove_staging_leftovers(int account_folder) {
  for (const std::string& workspace : entries_of(account_folder)) {
    OwnedFd workspace_folder = open_folder_at(account_folder, workspace.c_str());
    if (!workspace_folder) continue;
    if (OwnedFd drafts = open_folder_at(workspace_folder.get(), "drafts")) remove_staged_files(drafts.get());
    OwnedFd runs = open_folder_at(workspace_folder.get(), "runs");
    if (!runs) continue;
    for (const std::string& run : entries_of(runs.get())) {
      if (OwnedFd run_folder = open_folder_at(runs.get(), run.c_str())) remove_staged_files(run_folder.get());
    }
  }
}

// The account's mirror folder (files/accounts/<key>), every level opened without following
// links, and held with an exclusive lock until it is closed: passes of one account (a
// sign-in soon after a sign-out starts a second) take turns, so neither meets the other's
// staged files. None when a level is missing or not a plain folder.
OwnedFd lock_account_folder(const MirrorPass& pass) {
  OwnedFd root(::open(pass.files_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return root;
  OwnedFd accounts = open_folder_at(root.get(), "accounts");
  if (!accounts) return accounts;
  OwnedFd account = open_folder_at(accounts.get(), pass.account_key.c_str());
  if (!account) return account;
  while (::flock(account.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return OwnedFd();
  }
  return account;
}

// Two text columns of the one row a query by (workspace id, id) yields.
Result<std::pair<std::string, std::string>> read_two_texts(AccountConnection& connection, const std::string& sql,
                                                            const PendingItem& item) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto query = (*db)->prepare(sql);
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, item.workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, item.id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  auto first = query->column_text(0);
  if (!first) return fail(first.error());
  auto second = query->column_text(1);
  if (!second) return fail(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

class MirrorRun {
 public:
  MirrorRun(const MirrorPass& pass, AccountConnection& connection, FileOps& ops)
      : pass_(pass), connection_(connection), ops_(ops) {}

  MirrorTally run() {
    std::vector<std::pair<ItemKind, std::vector<PendingItem>>> work;
    for (ItemKind kind : {ItemKind::draft, ItemKind::run}) {
      auto items = pending(kind);
      if (!items) {
        report(items.error());
        tally_.ended_early = true;
        return tally_;
      }
      if (!items->empty()) work.emplace_back(kind, std::move(*items));
    }
    if (work.empty()) {
      // Nothing to write, but a pass killed earlier may have left files staged.
      if (OwnedFd account_folder = lock_account_folder(pass_)) remove_staging_leftovers(account_folder.get());
      return tally_;
    }
    // The levels every item shares: when they cannot be made, no item can be written, and
    // one line on standard error says so instead of one for each item.
    const std::string shared_levels[] = {"accounts", pass_.account_key};
    if (auto made = make_export_dir(pass_.files_dir, shared_levels); !made) {
      report(made.error());
      tally_.ended_early = true;
      return tally_;
    }
    // Held to the end of the pass; whatever is staged below it now is a dead pass's.
    const OwnedFd account_folder = lock_account_folder(pass_);
    if (account_folder) remove_staging_leftovers(account_folder.get());
    for (const auto& [kind, items] : work) {
      for (std::size_t start = 0; start < items.size(); start += kBatchItems) {
        const std::size_t end = std::min(items.size(), start + kBatchItems);
        if (!mirror_batch(kind, std::span(items).subspan(start, end - start))) {
          tally_.ended_early = true;
          return tally_;
        }
      }
    }
    return tally_;
  }

 private:
  // The kind's items not listed yet. A row that cannot be read is reported and skipped.
  Result<std::vector<PendingItem>> pending(ItemKind kind) {
    auto db = connection_.lock();
    if (!db) return fail(db.error());
    auto query = (*db)->prepare(pending_sql(kind));
    if (!query) return fail(query.error());
    if (auto bound = query->bind_text(1, kind_name(kind)); !bound) return fail(bound.error());
    std::vector<PendingItem> items;
    for (;;) {
      auto more = query->step();
      if (!more) return fail(more.error());
      if (!*more) return items;
      auto id = query->column_text(0);
      auto workspace_id = query->column_text(1);
      auto revision = query->column_int64(2);
      if (!id || !workspace_id || !revision) {
        ++tally_.failed;
        report(!id ? id.error() : !workspace_id ? workspace_id.error() : revision.error());
        continue;
      }
      items.push_back({std::move(*id), std::move(*workspace_id), *revision});
    }
  }

  // false when the lock is poisoned: every later query would fail the same way.
  bool mirror_batch(ItemKind kind, std::span<const PendingItem> batch) {
    std::vector<StagedItem> staged;
    for (const PendingItem& item : batch) {
      auto files = stage_item(kind, item);
      if (files) {
        staged.push_back(std::move(*files));
        continue;
      }
      ++tally_.failed;
      report_item(kind, item, files.error());
      if (connection_.is_poisoned()) return false;
    }

    // One flush makes every new file of the batch durable before any of them gets its name.
    const bool any_new = std::any_of(staged.begin(), staged.end(), [](const StagedItem& s) { return !s.files.empty(); });
    if (any_new) {
      if (auto flushed = flush(); !flushed) {
        report(flushed.error());
        for (StagedItem& entry : staged) discard(entry.files);
        tally_.failed += static_cast<int>(staged.size());
        return true;
      }
    }

    std::vector<const StagedItem*> published;
    for (StagedItem& entry : staged) {
      if (auto done = publish(entry); !done) {
        ++tally_.failed;
        report_item(kind, *entry.item, done.error());
        continue;
      }
      published.push_back(&entry);
    }

    std::map<std::filesystem::path, bool> synced;
    std::vector<const PendingItem*> durable;
    for (const StagedItem* entry : published) {
      bool all_synced = true;
      for (const auto& folder : entry->folders) {
        auto [found, fresh] = synced.try_emplace(folder, false);
        if (fresh) {
          auto status = sync_folder(folder, ops_);
          found->second = status.has_value();
          if (!status) report(status.error());
        }
        all_synced = all_synced && found->second;
      }
      if (all_synced) {
        durable.push_back(entry->item);
      } else {
        ++tally_.failed;
      }
    }
    if (durable.empty()) return true;

    if (auto listed = list_items(kind, durable); !listed) {
      tally_.failed += static_cast<int>(durable.size());
      report(listed.error());
      return !connection_.is_poisoned();
    }
    tally_.mirrored += static_cast<int>(durable.size());
    return true;
  }

  // Reads the item and writes each of its files that is not there yet beside its target.
  Result<StagedItem> stage_item(ItemKind kind, const PendingItem& item) {
    StagedItem staged{&item, {}, {}};
    const std::string workspace = export_dir_name(item.workspace_id);
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    std::filesystem::path folder;
    if (kind == ItemKind::draft) {
      auto content = read_two_texts(connection_, "SELECT title,body FROM documents WHERE workspace_id=?1 AND id=?2",
                                    item);
      if (!content) return fail(content.error());
      const std::string levels[] = {"accounts", pass_.account_key, workspace, "drafts"};
      auto made = make_export_dir(pass_.files_dir, levels, &staged.folders);
      if (!made) return fail(made.error());
      folder = std::move(*made);
      const std::string name =
          export_slug(content->first) + "-" + export_dir_name(item.id) + "-v" + std::to_string(item.revision) + ".md";
      files.emplace_back(folder / name, "# " + content->first + "\n\n" + content->second);
    } else {
      auto content = read_two_texts(
          connection_, "SELECT json_extract(input,'$.text'),result FROM agent_runs WHERE workspace_id=?1 AND id=?2",
          item);
      if (!content) return fail(content.error());
      const std::string levels[] = {"accounts", pass_.account_key, workspace, "runs", export_dir_name(item.id)};
      auto made = make_export_dir(pass_.files_dir, levels, &staged.folders);
      if (!made) return fail(made.error());
      folder = std::move(*made);
      files.emplace_back(folder / "input.md", std::move(content->first));
      files.emplace_back(folder / "result.md", std::move(content->second));
    }
    staged.folders.push_back(folder);
    for (const auto& [target, bytes] : files) {
      auto file = stage_file(target, bytes);
      if (!file) {
        discard(staged.files);
        return fail(file.error());
      }
      if (*file) staged.files.push_back(std::move(**file));
    }
    return staged;
  }

  // Nothing when a file is already at the target (it stays as it is).
  Result<std::optional<StagedFile>> stage_file(const std::filesystem::path& target, std::string_view bytes) {
    auto there = already_there(target);
    if (!there) return fail(there.error());
    if (*there) return std::nullopt;
    if (!target.has_parent_path()) return fail(std::string(kMirrorNoParent));
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    auto fd = ops_.create_unique(temp);
    if (!fd) return fail(fd.error());
    Status status;
    while (status && !bytes.empty()) {
      auto written = ops_.write_some(*fd, bytes, temp);
      if (!written) status = fail(written.error());
      else bytes.remove_prefix(*written);
    }
    Status closed = ops_.close(*fd, temp);
    if (status && !closed) status = closed;
    if (!status) {
      (void)ops_.remove(temp);
      return fail(status.error());
    }
    return StagedFile{target, std::move(temp)};
  }

  Status flush() {
    const std::string root = pass_.files_dir.string();
    auto fd = ops_.open_folder(root);
    if (!fd) return fail(fd.error());
    Status status = ops_.sync_file_system(*fd, root);
    Status closed = ops_.close(*fd, root);
    return status ? closed : status;
  }

  // Gives each staged file its name, never replacing: a file that got there meanwhile
  // (another pass of the same account) stands, and the staged copy goes.
  Status publish(StagedItem& entry) {
    for (std::size_t i = 0; i < entry.files.size(); ++i) {
      const StagedFile& file = entry.files[i];
      Status renamed = ops_.rename_no_replace(file.temp, file.target.string());
      if (renamed) continue;
      (void)ops_.remove(file.temp);
      auto there = already_there(file.target);
      if (there && *there) continue;
      discard(std::span(entry.files).subspan(i + 1));
      return renamed;
    }
    return {};
  }

  void discard(std::span<const StagedFile> files) {
    for (const StagedFile& file : files) (void)ops_.remove(file.temp);
  }

  Status list_items(ItemKind kind, const std::vector<const PendingItem*>& items) {
    auto db = connection_.lock();
    if (!db) return fail(db.error());
    if (auto begun = (*db)->exec("BEGIN IMMEDIATE"); !begun) return begun;
    for (const PendingItem* item : items) {
      auto inserted = (*db)->run("INSERT OR IGNORE INTO local_file_exports(kind,id,revision) VALUES(?1,?2,?3)",
                                 {kind_name(kind), item->id, item->revision});
      if (!inserted) {
        (*db)->roll_back();
        return fail(inserted.error());
      }
    }
    if (auto committed = (*db)->exec("COMMIT"); !committed) {
      (*db)->roll_back();
      return committed;
    }
    return {};
  }

  const MirrorPass& pass_;
  AccountConnection& connection_;
  FileOps& ops_;
  MirrorTally tally_;
};

}  // namespace

std::string export_dir_name(std::string_view id) {
  if (is_lower_hyphenated_uuid(id)) return std::string(id);
  return sha256_hex(id);
}

std::string export_slug(std::string_view title) {
  std::string slug;
  std::size_t kept = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(title.data());
  const auto length = static_cast<std::int32_t>(title.size());
  std::int32_t at = 0;
  while (at < length && kept < kSlugChars) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || !is_slug_char(c)) continue;  // invalid bytes are skipped like any other
    slug.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    ++kept;
  }
  return slug;
}

Status ensure_plain_dir(const std::filesystem::path& dir, bool* created) {
  if (::mkdir(dir.c_str(), 0777) == 0) {
    if (created != nullptr) *created = true;
    return {};
  }
  if (errno != EEXIST) return fail(system_error_text("mkdir", dir.string(), errno));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return lstat_error(dir);
  if (!S_ISDIR(info.st_mode)) return fail(std::string(kMirrorLevelTaken));
  return {};
}

Result<std::filesystem::path> make_export_dir(const std::filesystem::path& root, std::span<const std::string> levels,
                                              std::vector<std::filesystem::path>* created_in) {
  if (auto made = ensure_plain_dir(root); !made) return fail(made.error());
  std::filesystem::path path = root;
  for (const std::string& level : levels) {
    std::filesystem::path parent = path;
    path /= level;
    bool created = false;
    if (auto made = ensure_plain_dir(path, &created); !made) return fail(made.error());
    if (created && created_in != nullptr) created_in->push_back(std::move(parent));
  }
  return path;
}

MirrorTally run_markdown_mirror(const MirrorPass& pass, AccountConnection& connection, FileOps& ops) {
  return MirrorRun(pass, connection, ops).run();
}

MirrorTally run_markdown_mirror(const MirrorPass& pass, AccountConnection& connection) {
  return run_markdown_mirror(pass, connection, system_file_ops());
}

void start_markdown_mirror(std::filesystem::path files_dir, std::string account_key,
                           std::shared_ptr<AccountConnection> connection) {
  auto started = spawn_detached_thread(
      [pass = MirrorPass{std::move(files_dir), std::move(account_key)}, connection = std::move(connection)] {
        (void)run_markdown_mirror(pass, *connection);
      },
      kMirrorStackBytes);
  if (!started) report(started.error());
}

}  // namespace quarvel
