#pragma once
// The write load of the account database's crash test and benchmark. Transaction k writes
// rows into most tables (a document and the full-text index through its triggers, an update
// of an older document, a chat with its turn, model call, tool event and job, every third
// time the deletion of a chat with its cascades and its clean-up row) and ends by storing k
// as the commit counter. The whole database after n committed transactions is therefore a
// function of n alone, and any partial transaction shows up as a difference.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel::crash {

// The number of committed transactions (0 on a database without them).
Result<std::int64_t> committed_transactions(SqliteDb& db);

// Transaction k (k >= 1, after k - 1 committed ones) in "BEGIN IMMEDIATE" ... "COMMIT".
Status write_transaction(SqliteDb& db, std::int64_t k);

struct Inspection {
  std::string integrity;       // "PRAGMA integrity_check" rows joined by line feeds; "ok" when sound
  std::string full_text;       // "ok" or the error of the full-text index's integrity check
  std::string foreign_keys;    // "PRAGMA foreign_key_check" rows; empty when sound
  std::int64_t committed = 0;  // transactions the commit counter records
  std::vector<std::string> differences;  // from the state those transactions must have left
};

// Opens the file with a plain connection (which replays the write-ahead log, as any later
// opening would) and checks it. A failure means the file could not be read at all.
Result<Inspection> inspect(const std::filesystem::path& file);

// When one run of the writer is killed.
struct KillPlan {
  // false: killed `delay` after it reported its start, mostly while it opens the file;
  // true: `delay` after it reported the opening and then `commits` commits.
  bool after_open = true;
  int commits = 0;
  std::chrono::microseconds delay{0};
  bool no_journal = false;  // the writer's control mode
};

// Four in five runs are killed among the writes, the others while the file is opened.
KillPlan random_plan(std::mt19937& random);

struct KillOutcome {
  bool killed = false;             // ended by SIGKILL, as planned
  std::string failure;             // otherwise: how it ended, and its standard error
  std::int64_t reported_commit = 0;  // the last commit the writer reported before the kill
};

// Runs the writer (tools/quarvel-store-crash-writer) on the file and kills it with SIGKILL
// as planned. Every wait is bounded: a writer that stops reporting fails the run.
Result<KillOutcome> run_writer_until_killed(const std::filesystem::path& writer, const std::filesystem::path& file,
                                            const KillPlan& plan);

}  // namespace quarvel::crash
