// quarvel-store-crash-writer FILE [--no-journal]
// Prints "start", opens FILE as an account database, prints "open", then writes the crash
// load's transactions until it is killed, printing "committed K" after each commit (each
// on a line of its own). With
// --no-journal the file is opened without any journal and with a tiny page cache instead
// (the schema made in one transaction): the crash benchmark's control, where a kill can
// leave half a transaction behind.
#include <cstdio>
#include <string_view>

#include "common/clock.hpp"
#include "store/account_database.hpp"
#include "store/account_schema.hpp"
#include "store_crash/crash_workload.hpp"

namespace {

using namespace quarvel;

Result<SqliteDb> open_without_journal(const char* file) {
  auto db = SqliteDb::open(file);
  if (!db) return db;
  Status done = db->exec("PRAGMA journal_mode=OFF; PRAGMA cache_size=8; PRAGMA foreign_keys=ON; BEGIN IMMEDIATE");
  if (done) done = bring_schema_up_to_date(*db);
  if (done) done = db->exec("COMMIT");
  if (!done) return fail(done.error());
  return db;
}

int report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--no-journal")) {
    return report("usage: quarvel-store-crash-writer FILE [--no-journal]");
  }
  std::puts("start");
  std::fflush(stdout);
  auto db = argc == 3 ? open_without_journal(argv[1]) : open_account_database(argv[1], system_clock_source());
  if (!db) return report(db.error());
  auto committed = crash::committed_transactions(*db);
  if (!committed) return report(committed.error());
  std::puts("open");
  std::fflush(stdout);
  for (std::int64_t k = *committed + 1;; ++k) {
    if (auto done = crash::write_transaction(*db, k); !done) return report(done.error());
    std::printf("committed %lld\n", static_cast<long long>(k));
    std::fflush(stdout);
  }
}
