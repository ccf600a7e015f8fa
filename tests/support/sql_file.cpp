/*
 * Each helper opens its own SQLite connection on the file, creating the file if absent, does its
 * work and closes the connection when the Connection leaves scope. Errors are recorded with
 * ADD_FAILURE, which fails the test without stopping it, so callers still get false or the rows
 * read so far. dump_database is built from sql_rows alone, one connection per query.
 */
#include "support/sql_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

namespace quarvel::test {
namespace {

struct Connection {
  explicit Connection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    }
    // Waits up to three seconds for a lock another connection holds rather than failing at once.
    sqlite3_busy_timeout(db, 3000);
  }
  ~Connection() { sqlite3_close_v2(db); }
  sqlite3* db = nullptr;
};

}  // namespace

bool exec_sql(const std::filesystem::path& file, const std::string& sql) {
  Connection connection(file);
  char* message = nullptr;
  // sqlite3_exec runs each statement in turn and stops at the first error; SQLite allocates that
  // message, and sqlite3_free releases it.
  if (sqlite3_exec(connection.db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  ADD_FAILURE() << (message != nullptr ? message : "?") << "\nin: " << sql;
  sqlite3_free(message);
  return false;
}

std::vector<std::string> sql_rows(const std::filesystem::path& file, const std::string& sql) {
  Connection connection(file);
  std::vector<std::string> out;
  sqlite3_stmt* statement = nullptr;
  // Only the first statement of sql is compiled; any text after it is ignored.
  if (sqlite3_prepare_v2(connection.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(connection.db) << "\nin: " << sql;
    return out;
  }
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i > 0) row += "|";
      const auto* text = sqlite3_column_text(statement, i);
      // Numbers come back as their text, so a row of 1, NULL and 'a' reads 1|NULL|a.
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  // A step error ends the loop early; the rows read before it are still returned.
  if (code != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(connection.db) << "\nin: " << sql;
  sqlite3_finalize(statement);
  return out;
}

std::string dump_database(const std::filesystem::path& file) {
  std::string dump;
  for (const auto& row : sql_rows(file, "PRAGMA user_version")) dump += "user_version " + row + "\n";
  // The schema rows cover tables, indexes and every other named object, so a changed index alone
  // changes the dump.
  for (const auto& row : sql_rows(file, "SELECT type, name, sql FROM sqlite_schema ORDER BY name")) dump += row + "\n";
  for (const auto& table : sql_rows(file, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name")) {
    dump += "-- " + table + "\n";
    for (const auto& row : sql_rows(file, "SELECT * FROM \"" + table + "\"")) dump += row + "\n";
  }
  return dump;
}

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace quarvel::test
