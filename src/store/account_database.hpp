#pragma once
// Opening one account's database file: connection settings, the schema brought up to date,
// the default workspace, and work left running by an earlier process set to its end state.
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kAccountDatabaseFile = "workspace.sqlite";
inline constexpr std::string_view kDefaultWorkspaceName = "我的学习空间";
inline constexpr std::string_view kRunStoppedStage = "应用关闭后暂停";
inline constexpr std::string_view kJobInterruptedResult = "应用在任务完成前退出，请核对已有用量。";
inline constexpr std::string_view kTurnInterruptedAfterModelCall =
    "上次回答已中断。模型请求的费用以账户账单为准，应用不会自动重试。";
inline constexpr std::string_view kTurnInterrupted = "上次回答已中断，已保留收到的内容。";

// Opens (creating when missing) the file with a 3 s busy time-out, WAL journal (retried
// while busy for up to 3 s), synchronous FULL and foreign keys on. Then, in one
// "BEGIN IMMEDIATE" transaction: the schema (a newer file is refused with
// kNewerDatabaseRefused and left as it was), the default personal workspace when there is
// none, and legacy runs left queued, running or cancelling marked interrupted. After that
// commit, mark_interrupted_at_open. Errors are SQLite's texts; nothing stays open on failure
// (an uncommitted transaction rolls back). Blocks on disk work; any thread.
Result<SqliteDb> open_account_database(const std::filesystem::path& file, const Clock& clock);

// Jobs and turns still marked running belong to an earlier process: jobs become interrupted
// (outside any transaction), then in one transaction every chat with a running turn gets
// revision + 1 and updated_at now, and each running turn becomes interrupted with an error
// that says whether a model call was made for it. On failure the transaction rolls back and
// SQLite's text is returned; the jobs stay updated.
Status mark_interrupted_at_open(SqliteDb& db, const Clock& clock);

}  // namespace quarvel
