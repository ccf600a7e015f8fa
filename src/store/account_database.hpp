#pragma once
// Opening one account's database file: connection settings, the tables and the default
// workspace. Only the workspaces and preferences tables exist so far; the rest of the
// schema and its migrations join here.
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kAccountDatabaseFile = "workspace.sqlite";
inline constexpr std::string_view kDefaultWorkspaceName = "我的学习空间";

// Opens (creating when missing) the file with a 3 s busy time-out, WAL journal (retried
// while busy for up to 3 s), synchronous FULL and foreign keys on; then, in one
// "BEGIN IMMEDIATE" transaction, creates what is missing and adds the default personal
// workspace to an empty workspace table. Errors are SQLite's texts; nothing stays open.
Result<SqliteDb> open_account_database(const std::filesystem::path& file, const Clock& clock);

}  // namespace quarvel
