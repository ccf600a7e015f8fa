/*
 * Reads and writes a chat's delegated jobs in local_agent_jobs. list_jobs, chat_exists and the
 * AccountConnection overload of load_job lock the connection themselves, while start_job,
 * finish_job and the SqliteDb overload of load_job use a database the caller has locked. A job
 * runs through start_job, which inserts it or re-opens a completed row as 'running', and then
 * finish_job, which sets its final status only while it is still 'running'. The running cap is
 * counted across the whole table.
 */
#include "local_agent_store/jobs.hpp"

#include <string>

namespace quarvel {

Json job_json(const JobRow& job) {
  // The row's result column goes out under the key "output".
  return Json{{"id", job.id}, {"label", job.label}, {"output", job.result}, {"prompt", job.prompt}, {"status", job.status}};
}

Result<Json> list_jobs(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // The rowid breaks ties between equal updated_at values so the order is stable; ?3 is
  // kMaxListedJobs.
  auto query = (*db)->prepare(
      "SELECT id,label,status FROM local_agent_jobs WHERE workspace_id=?1 AND chat_id=?2 "
      "ORDER BY updated_at DESC,rowid DESC LIMIT ?3");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, chat_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_int64(3, kMaxListedJobs); !bound) return fail(bound.error());
  Json jobs = Json::array();
  while (true) {
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Json job = Json::object();
    for (auto [column, key] : {std::pair{0, "id"}, {1, "label"}, {2, "status"}}) {
      auto text = query->column_text(column);
      if (!text) return fail(text.error());
      job[key] = std::move(*text);
    }
    jobs.push_back(std::move(job));
  }
  const std::size_t count = jobs.size();
  // N is the number listed, so a chat with more than 48 jobs still reads 48.
  return Json{{"jobs", std::move(jobs)}, {"summary", "共 " + std::to_string(count) + " 个子任务"}};
}

Result<JobRow> load_job(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, std::string_view id) {
  auto query = db.prepare(
      "SELECT label,status,prompt,result FROM local_agent_jobs WHERE workspace_id=?1 AND chat_id=?2 AND id=?3",
      {workspace_id, chat_id, id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // A missing job is a failure carrying kNotFound rather than an empty value.
  if (!*row) return fail(std::string(job_text::kNotFound));
  // The id is copied from the argument, not read back from the row.
  JobRow job{.id = std::string(id), .label = {}, .status = {}, .prompt = {}, .result = {}};
  // Member pointers assign columns 0 to 3 in the SELECT list's order.
  for (auto [column, field] : {std::pair{0, &JobRow::label}, {1, &JobRow::status}, {2, &JobRow::prompt},
                               {3, &JobRow::result}}) {
    auto text = query->column_text(column);
    if (!text) return fail(text.error());
    job.*field = std::move(*text);
  }
  return job;
}

Result<JobRow> load_job(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                        std::string_view id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  return load_job(**db, workspace_id, chat_id, id);
}

Status start_job(SqliteDb& db, const JobStart& job) {
  // BEGIN IMMEDIATE takes SQLite's write lock before the count, so no other connection can write
  // between the count and the insert or update. Each early return below happens before commit.
  auto transaction = SqliteTransaction::begin_immediate(db);
  if (!transaction) return fail(transaction.error());
  // Counts running jobs in every workspace and chat: with four running anywhere, even a new chat's
  // first job is refused.
  auto running = db.prepare("SELECT count(*) FROM local_agent_jobs WHERE status='running'");
  if (!running) return fail(running.error());
  auto row = running->step();
  if (!row) return fail(row.error());
  // count(*) always yields one row, so the step's row flag needs no check.
  auto count = running->column_int64(0);
  if (!count) return fail(count.error());
  if (*count >= kMaxRunningJobs) return fail(std::string(job_text::kFourRunning));
  const auto now = static_cast<std::int64_t>(job.now_ms);
  if (job.follow_up) {
    // Only a row still 'completed' is re-opened; its label is kept and its result cleared. A
    // missing row, or one in any other status, changes 0 rows and gives kChanged.
    auto changed = db.run(
        "UPDATE local_agent_jobs SET prompt=?4,result='',status='running',updated_at=?5 "
        "WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND status='completed'",
        {job.workspace_id, job.chat_id, job.id, job.prompt, now});
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(std::string(job_text::kChanged));
  } else {
    auto inserted = db.run(
        "INSERT INTO local_agent_jobs(workspace_id,chat_id,id,label,status,prompt,result,updated_at) "
        "VALUES(?1,?2,?3,?4,'running',?5,'',?6)",
        {job.workspace_id, job.chat_id, job.id, job.label, job.prompt, now});
    if (!inserted) return fail(inserted.error());
  }
  return transaction->commit();
}

Status finish_job(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id, std::string_view id,
                  std::string_view status, std::string_view result, std::uint64_t now_ms) {
  // The status guard means a finish for a job that is no longer running changes nothing and still
  // succeeds.
  auto changed = db.run(
      "UPDATE local_agent_jobs SET status=?4,result=?5,updated_at=?6 "
      "WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND status='running'",
      {workspace_id, chat_id, id, status, result, static_cast<std::int64_t>(now_ms)});
  if (!changed) return fail(changed.error());
  return {};
}

Result<bool> chat_exists(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto query =
      (*db)->prepare("SELECT EXISTS(SELECT 1 FROM local_agent_chats WHERE workspace_id=?1 AND id=?2)", {workspace_id, chat_id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  auto exists = query->column_int64(0);
  if (!exists) return fail(exists.error());
  return *exists != 0;
}

}  // namespace quarvel
