#pragma once
// A thin owner of one SQLite connection and its prepared statements. Error texts are
// SQLite's own messages, which commands pass on unchanged.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarvel {

// A parameter value: an integer, a text or NULL.
using SqlValue = std::variant<std::int64_t, std::string_view, std::nullptr_t>;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as "?1".
  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind(int index, const SqlValue& value);

  // true: a row is ready to read; false: the statement has run to its end.
  Result<bool> step();

  int column_count() const;
  bool column_is_null(int column) const;
  // Columns are numbered from 0. A value of another storage type is refused, not converted.
  Result<std::string> column_text(int column) const;
  Result<std::int64_t> column_int64(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Status check_bind(int code) const;
  std::unexpected<std::string> column_type_error(int column) const;

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

class SqliteDb {
 public:
  // Read-write, created when missing. Without SQLite's own serialisation: the owner's
  // lock serialises every use.
  static Result<SqliteDb> open(const std::filesystem::path& file);

  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&&) = delete;
  SqliteDb(const SqliteDb&) = delete;
  ~SqliteDb();

  // One or more statements without parameters.
  Status exec(const std::string& sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // prepare, with the parameters bound in order from ?1: a query ready to step.
  Result<SqliteStatement> prepare(std::string_view sql, std::initializer_list<SqlValue> parameters);
  // One statement with its parameters bound in order from ?1, stepped to its end (rows it
  // yields are skipped). Returns the number of rows it changed.
  Result<std::int64_t> run(std::string_view sql, std::initializer_list<SqlValue> parameters = {});
  // The first column of a query's first row as an integer ("Query returned no rows" without one).
  Result<std::int64_t> query_int64(std::string_view sql, std::initializer_list<SqlValue> parameters = {});
  // Undoes an open transaction, if any; for failure paths.
  void roll_back();

  sqlite3* handle() const { return db_; }
  std::string error_text() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Memory that one write needed. SQLite's heap is process-wide, and a write can need far more
// of it than the data written: the trigram index gathers every distinct trigram of a row
// before it writes any (about 110 MiB for 2 MiB of random Chinese). Once freed, that memory
// stays with the allocator, so the process would keep its high-water mark for good. Made
// under the connection's lock, before the write; its end gives the memory back when the
// write took more than kLargeWriteHeapBytes.
class WriteMemory {
 public:
  static constexpr std::int64_t kLargeWriteHeapBytes = 16 * 1024 * 1024;

  WriteMemory();
  // PRAGMA shrink_memory (the connection's caches) and malloc_trim, after a large write.
  void release_if_large(SqliteDb& db) const;

 private:
  std::int64_t used_before_ = 0;
};

// A transaction that rolls back unless committed: every early return of a failure path
// leaves the database as it was.
class SqliteTransaction {
 public:
  // "BEGIN IMMEDIATE" takes the write lock at once; "BEGIN DEFERRED" reads one state.
  static Result<SqliteTransaction> begin_immediate(SqliteDb& db);
  static Result<SqliteTransaction> begin_deferred(SqliteDb& db);

  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  Status commit();

 private:
  explicit SqliteTransaction(SqliteDb& db) : db_(&db) {}
  SqliteDb* db_;  // null once committed or moved from
};

}  // namespace quarvel
