#pragma once
// The Markdown mirror: the account's documents and completed runs of the older record kind
// written as plain files below the files folder, so they can be read and backed up outside
// the program. One pass per opening of an account database, on a thread of its own.
//
//   files/accounts/<account key>/<dir(workspace)>/drafts/<slug>-<dir(id)>-v<revision>.md
//   files/accounts/<account key>/<dir(workspace)>/runs/<dir(id)>/input.md and result.md
//
// A pass writes only what local_file_exports does not list yet, and lists an item once
// its files are durably in place. Files are written beside their target, flushed, and
// renamed without replacing: a file already at a target (the user's, or one left by an
// earlier pass) is kept as it is, and nothing the mirror did not stage is ever deleted: a
// pass first removes the staged files (".NAME.md.tmp-XXXXXX", regular files only) that a
// pass killed part-way left, holding the account's folder locked so that two passes of one
// account take turns. Items go in batches: the new
// files of a batch are flushed with one syncfs, their folders fsynced once, and the batch
// listed in one transaction, instead of one fsync and one commit per file.
//
// An item that fails (an unreadable row, a level or name taken by something else) is
// reported on standard error, stays unlisted so the next opening retries it, and the pass
// goes on with the next. The connection lock is taken per query and never held across
// file I/O, so commands of the signed-in account are not held up by a pass.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

class FileOps;

inline constexpr std::string_view kMirrorRetryNotice = "本机文件导出未完成，将在下次登录时重试：";
inline constexpr std::string_view kMirrorLevelTaken = "本机工作目录已被其他文件占用";
inline constexpr std::string_view kMirrorFileTaken = "本机文件位置已被占用";
inline constexpr std::string_view kMirrorNoParent = "本机目录无效";

// An id as a safe name part: itself when it is a UUID in lower-case hyphenated form,
// otherwise the lower-case hex SHA-256 of it.
std::string export_dir_name(std::string_view id);

// The first 24 characters of a title that are Unicode letters or digits (alphabetic or
// numeric) or "-", in order; everything else is left out. May be empty.
std::string export_slug(std::string_view title);

// Makes sure `dir` is a plain directory: creates it (one level), or accepts an existing
// directory that is not a link; anything else there gives kMirrorLevelTaken. Sets
// `created` when it made the directory.
Status ensure_plain_dir(const std::filesystem::path& dir, bool* created = nullptr);

// ensure_plain_dir on the root, then on each level below it in order. Returns the last
// one's path. `created_in` receives each folder in which a level was created.
Result<std::filesystem::path> make_export_dir(const std::filesystem::path& root, std::span<const std::string> levels,
                                              std::vector<std::filesystem::path>* created_in = nullptr);

struct MirrorPass {
  std::filesystem::path files_dir;  // the mirror root; the pass writes below accounts/<account_key>
  std::string account_key;
};

// What one pass did.
struct MirrorTally {
  int mirrored = 0;  // items listed in this pass
  int failed = 0;    // items reported and left for the next pass
  bool ended_early = false;  // the item list could not be read, or the lock was poisoned
};

// Runs one pass on the calling thread. File work goes through `ops` (tests break it).
MirrorTally run_markdown_mirror(const MirrorPass& pass, AccountConnection& connection, FileOps& ops);
MirrorTally run_markdown_mirror(const MirrorPass& pass, AccountConnection& connection);

// Starts one pass on a detached thread of its own, which keeps the connection open until
// the pass ends, and returns at once. A thread that cannot start is reported on standard
// error; the next opening tries again.
void start_markdown_mirror(std::filesystem::path files_dir, std::string account_key,
                           std::shared_ptr<AccountConnection> connection);

}  // namespace quarvel
