#include "local_agent_store/jobs.hpp"

#include <string>

namespace quarvel {

Result<Json> list_jobs(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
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
  return Json{{"jobs", std::move(jobs)}, {"summary", "共 " + std::to_string(count) + " 个子任务"}};
}

}  // namespace quarvel
