#pragma once
// A chat's delegated jobs (local_agent_jobs): the list the agent sees in its system text and
// through job_list, one job as the job tools show it, and the writes of a job's life. The
// writes and load_job take a database the caller has locked: the job registry's lock must be
// taken before the connection's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// At most this many jobs are listed, the most recently changed first.
inline constexpr int kMaxListedJobs = 48;
// At most this many jobs run at once in one account database, over all its chats.
inline constexpr std::int64_t kMaxRunningJobs = 4;

namespace job_text {
inline constexpr std::string_view kNotFound = "当前对话找不到这个子任务";
inline constexpr std::string_view kFourRunning = "已有四个子任务正在运行，请先等待其中一个完成。";
inline constexpr std::string_view kChanged = "子任务状态已改变";
}  // namespace job_text

// One job as the job tools read it.
struct JobRow {
  std::string id;
  std::string label;
  std::string status;
  std::string prompt;
  std::string result;
};

// {"id", "label", "output", "prompt", "status"}.
Json job_json(const JobRow& job);

// {"jobs": [{"id", "label", "status"}, ...], "summary": "共 N 个子任务"}, N the number listed.
// Blocking: takes the connection's lock for the one query. Errors: the poisoned lock's
// text or SQLite's own.
Result<Json> list_jobs(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id);

// The chat's job of this id; job_text::kNotFound when there is none.
Result<JobRow> load_job(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, std::string_view id);
// The same, taking the connection's lock for the query.
Result<JobRow> load_job(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                        std::string_view id);

// A job entering "running": a new row, or a follow-up of a completed one.
struct JobStart {
  std::string_view workspace_id;
  std::string_view chat_id;
  std::string_view id;
  std::string_view label;   // unused for a follow-up, which keeps the row's label
  std::string_view prompt;  // the task text
  std::uint64_t now_ms = 0;
  bool follow_up = false;
};

// In one "BEGIN IMMEDIATE" transaction: job_text::kFourRunning when the account already runs
// four jobs; then the insert, or the follow-up's update of a row still "completed"
// (job_text::kChanged otherwise). Nothing is stored on failure.
Status start_job(SqliteDb& db, const JobStart& job);

// The job's final status and result, only while its row is still "running". Whether a row
// changed is not an error either way; a failing statement is.
Status finish_job(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, std::string_view id,
                  std::string_view status, std::string_view result, std::uint64_t now_ms);

// Whether the chat still exists. Takes the connection's lock for the query.
Result<bool> chat_exists(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id);

}  // namespace quarvel
