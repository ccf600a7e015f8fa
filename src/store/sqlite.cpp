/*
 * Wraps the SQLite C API in owning objects. SqliteDb owns one connection and compiles
 * SqliteStatement objects, which keep its raw handle so their errors can carry the connection's
 * latest message. SqliteTransaction rolls back in its destructor unless commit succeeded.
 * WriteMemory compares SQLite's process-wide heap peak against a starting point. Every failure is
 * a fail() holding SQLite's own text, and sqlite3_close_v2 keeps a closed connection alive until
 * its last statement is finalized.
 */
#include "store/sqlite.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <utility>

namespace quarvel {
namespace {

// Used only in column_type_error's message; SQLITE_NULL and any unknown code both read "Null".
const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// The moved-from statement is left with a null statement_, so its destructor's sqlite3_finalize
// does nothing.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

Status SqliteStatement::check_bind(int code) const {
  if (code != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Status SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text need not
  // outlive the binding.
  return check_bind(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_, index, value));
}

Status SqliteStatement::bind_null(int index) { return check_bind(sqlite3_bind_null(statement_, index)); }

Status SqliteStatement::bind(int index, const SqlValue& value) {
  // Anything that is neither an integer nor a text is the nullptr_t alternative and binds NULL.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return bind_int64(index, *number);
  if (const auto* text = std::get_if<std::string_view>(&value)) return bind_text(index, *text);
  return bind_null(index);
}

Result<bool> SqliteStatement::step() {
  int code = sqlite3_step(statement_);
  // Any other code, such as a busy database or a constraint violation, becomes a failure with the
  // connection's message.
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

std::unexpected<std::string> SqliteStatement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return fail(std::string("Invalid column type ") + storage_type_name(sqlite3_column_type(statement_, column)) +
              " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : "?"));
}

int SqliteStatement::column_count() const { return sqlite3_column_count(statement_); }

bool SqliteStatement::column_is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

Result<std::string> SqliteStatement::column_text(int column) const {
  // The index is checked first, so a bad column gives its own message rather than a type error.
  if (column < 0 || column >= sqlite3_column_count(statement_)) return fail("Invalid column index");
  // No conversion: an integer column read as text fails with a message like "Invalid column type
  // Integer at index: 2, name: title".
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return column_type_error(column);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The length comes from sqlite3_column_bytes, read after the text pointer, so embedded NUL bytes
  // are kept.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Result<std::int64_t> SqliteStatement::column_int64(int column) const {
  if (column < 0 || column >= sqlite3_column_count(statement_)) return fail("Invalid column index");
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return column_type_error(column);
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int code =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open can still return a handle carrying the message; it is closed either way, and
    // closing null is harmless.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  // Extended result codes make the codes SQLite reports more specific than the primary ones.
  sqlite3_extended_result_codes(db, 1);
  return SqliteDb(db);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

Status SqliteDb::exec(const std::string& sql) {
  char* message = nullptr;
  int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  // sqlite3_exec's own message is preferred and must be released with sqlite3_free.
  std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(sqlite3_errmsg(db_));
  }
  return SqliteStatement(db_, statement);
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql, std::initializer_list<SqlValue> parameters) {
  auto statement = prepare(sql);
  if (!statement) return statement;
  // Binding stops at the first failure; for example, more values than the SQL has parameters fails
  // on the first one with no slot.
  int index = 1;
  for (const SqlValue& value : parameters) {
    if (auto bound = statement->bind(index++, value); !bound) return fail(bound.error());
  }
  return statement;
}

Result<std::int64_t> SqliteDb::run(std::string_view sql, std::initializer_list<SqlValue> parameters) {
  auto statement = prepare(sql, parameters);
  if (!statement) return fail(statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    // Rows are stepped past until the end; sqlite3_changes64 reports the most recent INSERT,
    // UPDATE or DELETE on this connection.
    if (!*row) return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }
}

Result<std::int64_t> SqliteDb::query_int64(std::string_view sql, std::initializer_list<SqlValue> parameters) {
  auto statement = prepare(sql, parameters);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  // Only the first row is read, and a NULL or text in column 0 fails through column_int64's type
  // check.
  return statement->column_int64(0);
}

void SqliteDb::roll_back() {
  // Autocommit being off means a transaction is open; the ROLLBACK's own result is ignored on this
  // cleanup path.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string SqliteDb::error_text() const { return sqlite3_errmsg(db_); }

Result<SqliteTransaction> SqliteTransaction::begin_immediate(SqliteDb& db) {
  // When BEGIN fails, no transaction object exists, so nothing is later rolled back.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return SqliteTransaction(db);
}

Result<SqliteTransaction> SqliteTransaction::begin_deferred(SqliteDb& db) {
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
  return SqliteTransaction(db);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
  if (db_ != nullptr) db_->roll_back();
}

Status SqliteTransaction::commit() {
  if (db_ == nullptr) return fail("no open transaction");
  auto committed = db_->exec("COMMIT");
  if (!committed) return committed;  // the destructor rolls back what is still open
  db_ = nullptr;
  return {};
}

WriteMemory::WriteMemory() {
  sqlite3_int64 used = 0;
  sqlite3_int64 peak = 0;
  // The peak is reset to what is in use now: whatever it reaches next is this write's.
  (void)sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 1);
  used_before_ = used;
}

void WriteMemory::release_if_large(SqliteDb& db) const {
  sqlite3_int64 used = 0;
  sqlite3_int64 peak = 0;
  (void)sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 0);
  // The peak covers every thread's SQLite allocations. Example: 40 MiB in use at construction and
  // a 70 MiB peak gives 30 MiB, above 16 MiB, so memory is released. A 50 MiB peak gives 10 MiB
  // and returns here.
  if (peak - used_before_ <= kLargeWriteHeapBytes) return;
  (void)db.exec("PRAGMA shrink_memory");
  (void)::malloc_trim(0);
}

}  // namespace quarvel
