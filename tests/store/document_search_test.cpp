// Searches over the trigram index give the workspace's newest 50 matches, whether few
// documents of the account match (looked up one by one) or many (walked newest first).
#include <gtest/gtest.h>

#include "store/account_database.hpp"
#include "store/documents.hpp"
#include "support/sql_file.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

TEST(DocumentSearch, FewOrManyMatchesGiveTheWorkspacesNewest50) {
  struct Case {
    int here;       // matching documents in the searched workspace
    int elsewhere;  // matching documents in another workspace of the account
  };
  // Up to 1,000 matches in the whole account the matches are looked up one by one, beyond
  // that the workspace is walked: each way with matches in both workspaces.
  const std::vector<Case> cases = {{3, 0},    {60, 0},    {3, 5},      {0, 10},   {60, 70},    {400, 600},
                                   {400, 601}, {3, 1200}, {1200, 0}, {40, 1100}, {0, 1500}};
  for (const auto& c : cases) {
    ManualClock clock;
    const auto file = test::make_temp_dir("search") / "workspace.sqlite";
    auto opened = open_account_database(file, clock);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    AccountConnection connection(std::move(*opened));
    ASSERT_TRUE(test::exec_sql(file, "INSERT INTO workspaces VALUES('here','这里','personal',1),"
                                     "('elsewhere','别处','personal',2)"));
    // Matching and other documents interleaved in time, in both workspaces.
    std::string sql = "BEGIN;";
    int time = 0;
    auto add = [&](const std::string& id, const char* workspace, const char* body) {
      sql += "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) VALUES('" + id +
             "','" + workspace + "','note','标题','" + body + "','draft',1," + std::to_string(++time) + ");";
    };
    const int longest = std::max(c.here, c.elsewhere);
    for (int i = 0; i < longest; ++i) {
      if (i < c.here) add("here-" + std::to_string(i), "here", "含有关键词的正文");
      if (i < c.elsewhere) add("elsewhere-" + std::to_string(i), "elsewhere", "别处的关键词正文");
      add("other-" + std::to_string(i), "here", "无关的正文");
    }
    ASSERT_TRUE(test::exec_sql(file, sql + "COMMIT;"));

    auto found = search_document_rows(connection, "here", "关键词");
    ASSERT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> expected;
    for (int i = c.here - 1; i >= 0 && expected.size() < 50; --i) expected.push_back("here-" + std::to_string(i));
    std::vector<std::string> ids;
    for (const auto& summary : *found) ids.push_back(summary["id"]);
    EXPECT_EQ(ids, expected) << c.here << " here, " << c.elsewhere << " elsewhere";
  }
}

}  // namespace
}  // namespace quarvel
