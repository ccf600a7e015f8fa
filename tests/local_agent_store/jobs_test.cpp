// A chat's job list read from a real account database.
#include "local_agent_store/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_agent_store/chat_store_fixture.hpp"

namespace quarvel::test {
namespace {

class Jobs : public ChatStoreTest {
 protected:
  // Builds the row by splicing the values into the SQL text; the label is always "任务 " followed by
  // the id, which the newest-first test checks, and prompt and result are fixed strings that the
  // listing must leave out.
  void add_job(const std::string& chat, const std::string& id, std::int64_t updated_at,
               const std::string& status = "completed") {
    exec("INSERT INTO local_agent_jobs(workspace_id,chat_id,id,label,status,prompt,result,updated_at) VALUES('" +
         std::string(kWorkspace) + "','" + chat + "','" + id + "','任务 " + id + "','" + status + "','读材料','结论'," +
         std::to_string(updated_at) + ")");
  }
};

TEST_F(Jobs, NoJobs) {
  const std::string chat = create_id();
  // An empty chat still gets a summary with its count written as 0, and an unknown chat id lists
  // nothing instead of failing.
  EXPECT_EQ(must(list_jobs(connection(), kWorkspace, chat)), (Json{{"jobs", Json::array()}, {"summary", "共 0 个子任务"}}));
  EXPECT_EQ(must(list_jobs(connection(), kWorkspace, "no-such-chat"))["jobs"], Json::array());
  add_job(chat, "j1", 5);
  // The job exists only under kWorkspace, so the same chat read from kOtherWorkspace shows that
  // the listing filters by workspace as well as by chat.
  EXPECT_EQ(must(list_jobs(connection(), kOtherWorkspace, chat))["jobs"], Json::array()) << "another workspace's chat";
}

TEST_F(Jobs, NewestFortyEightNewestFirst) {
  const std::string chat = create_id();
  const std::string other = create_id();
  // Inserted out of order; two share a time, so the later insert comes first.
  for (int i = 1; i <= 50; ++i) add_job(chat, "j" + std::to_string(i), (i * 37) % 50 * 10);
  // 37 and 50 share no factor, so (i * 37) % 50 runs through 0..49 once each and the 50 jobs get
  // distinct times 0 to 490; j25 lands on 250 (925 % 50 = 25), the time both tie jobs share.
  add_job(chat, "tie-first", 250);
  add_job(chat, "tie-second", 250, "running");
  // A far newer job in another chat must not push any of this chat's jobs out of the 48.
  add_job(other, "elsewhere", 100'000);

  Json listed = must(list_jobs(connection(), kWorkspace, chat));
  ASSERT_EQ(listed["jobs"].size(), 48u);
  EXPECT_EQ(listed["summary"], "共 48 个子任务");
  EXPECT_EQ(listed["jobs"][0], (Json{{"id", "j27"}, {"label", "任务 j27"}, {"status", "completed"}}))
      << "j27 is the one changed last (490)";
  std::vector<std::string> order;
  for (const Json& job : listed["jobs"]) {
    // Only id, label and status are listed; prompt, result and the time stay out.
    ASSERT_EQ(job.size(), 3u) << job.dump();
    order.push_back(job["id"].get<std::string>());
  }
  // Position of an id in the listed order, or order.size() when it is absent.
  auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("tie-second"), at("tie-first"));
  EXPECT_EQ(at("tie-first") + 1, at("j25")) << "j25 also changed at 250, before both";
  EXPECT_EQ(std::count(order.begin(), order.end(), "elsewhere"), 0);
  // Of the 52 jobs of the chat the four changed first drop out: times 0, 10, 20, 30.
  for (const char* gone : {"j50", "j23", "j46", "j19"}) EXPECT_EQ(std::count(order.begin(), order.end(), gone), 0) << gone;
}

TEST_F(Jobs, PoisonedLockIsReported) {
  const std::string chat = create_id();
  try {
    // The exception leaves this block while the guard from lock() is still alive; the listing
    // below shows this marks the connection poisoned instead of just releasing it.
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    throw std::runtime_error("a writer failed inside");
  } catch (const std::runtime_error&) {
  }
  auto listed = list_jobs(connection(), kWorkspace, chat);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quarvel::test
