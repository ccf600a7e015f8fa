#pragma once
// The account database's tables, indexes, triggers and full-text index, and the steps that
// bring a file of any earlier layout up to date. Every subsystem's tables are created here,
// also those whose commands come later.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

// The user_version this build writes. Later additions do not raise it: they are found by
// looking for the table or column itself.
inline constexpr std::int64_t kAccountSchemaVersion = 2;
inline constexpr std::string_view kNewerDatabaseRefused = "本地数据来自更新版本的Quarvel，请升级应用后再打开";

// "PRAGMA user_version" as a signed integer.
Result<std::int64_t> read_user_version(SqliteDb& db);

// Creates what is missing and upgrades what is old. Runs inside the caller's transaction
// (the opening's "BEGIN IMMEDIATE"); the caller rolls back on failure. A file whose
// user_version is above kAccountSchemaVersion fails with kNewerDatabaseRefused before
// anything is written; every other failure is the failing statement's SQLite text.
Status bring_schema_up_to_date(SqliteDb& db);

}  // namespace quarvel
