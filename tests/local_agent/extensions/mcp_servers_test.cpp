// A workspace's MCP servers in a real account database: names, the limit, lookups by id.
#include "local_agent/extensions/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "store/account_database.hpp"
#include "support/error_of.hpp"
#include "support/mcp_texts.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Each test opens a new database file in its own temporary directory, so w1 and w2 start empty.
class McpServers : public ::testing::Test {
 protected:
  McpServers() {
    auto db = open_account_database(test::make_temp_dir("mcp-servers") / "workspace.sqlite", system_clock_source());
    if (!db) throw std::runtime_error(db.error());
    connection_ = std::make_unique<AccountConnection>(std::move(*db));
  }

  // On failure the error is recorded and a null Json is returned, so the caller's comparison
  // fails.
  Json listed(std::string_view workspace) {
    auto db = connection_->lock();
    EXPECT_TRUE(db.has_value());
    auto servers = list_mcp_servers(**db, workspace);
    EXPECT_TRUE(servers.has_value()) << servers.error();
    return servers.value_or(Json());
  }
  // Looks the name up in the listing. A missing name records a failure and gives an empty id.
  std::string id_of(std::string_view workspace, std::string_view name) {
    for (const Json& server : listed(workspace)) {
      if (server["name"] == name) return server["id"];
    }
    ADD_FAILURE() << "no server " << name;
    return {};
  }

  std::unique_ptr<AccountConnection> connection_;
};

// Spaces and U+3000 are trimmed at either end while an inner space is kept. The 80-byte limit
// applies to the text as given. A control character anywhere refuses the name, from tab and line
// feed through DEL (0x7f) to U+0085.
TEST(McpServerName, IsTrimmedAndRefusedWhenBlankTooLongOrWithControlCharacters) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"天气", "天气"},
      {"  天气 服务\u3000", "天气 服务"},
      {std::string(80, 'n'), std::string(80, 'n')},
      {std::string(80, 'n') + " ", std::nullopt},  // 81 bytes as given
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u3000", std::nullopt},
      {"name\n", std::nullopt},
      {"\tname", std::nullopt},
      {"na\x7fme", std::nullopt},
      {"na\u0085me", std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = check_mcp_server_name(c.given);
    if (!c.stored) {
      EXPECT_EQ(test::error_of(name), texts::kMcpServerNameInvalid) << '"' << c.given << '"';
    } else {
      EXPECT_EQ(name, *c.stored) << '"' << c.given << '"';
    }
  }
}

// Sixteen servers fill w1. The limit, a repeated name and a repeated endpoint all give the same
// taken text.
TEST_F(McpServers, StoresSixteenPerWorkspaceWithUniqueNamesAndEndpoints) {
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(100 + i);
    ASSERT_TRUE(insert_mcp_server(*connection_, "w1", "server " + n, "https://mcp.example.com/" + n).has_value()) << i;
  }
  // The 17th, although its name and endpoint are new.
  EXPECT_EQ(test::error_of(insert_mcp_server(*connection_, "w1", "new", "https://new.example.com/")),
            texts::kMcpServerTaken);
  EXPECT_EQ(listed("w1").size(), 16u);
  // Another workspace has its own sixteen, the same names and endpoints among them.
  ASSERT_TRUE(insert_mcp_server(*connection_, "w2", "server 100", "https://mcp.example.com/100").has_value());
  // Within w2 a repeated name is refused even with a new endpoint.
  EXPECT_EQ(test::error_of(insert_mcp_server(*connection_, "w2", "server 100", "https://other.example.com/")),
            texts::kMcpServerTaken);
  // A repeated endpoint is likewise refused even under a new name.
  EXPECT_EQ(test::error_of(insert_mcp_server(*connection_, "w2", "other", "https://mcp.example.com/100")),
            texts::kMcpServerTaken);
  // Names differing only in letter case are different names.
  EXPECT_TRUE(insert_mcp_server(*connection_, "w2", "SERVER 100", "https://upper.example.com/").has_value());
  // Listing entries hold only id and name, sorted by bytes: S (0x53) comes before s (0x73), so
  // SERVER 100 is listed first.
  EXPECT_EQ(listed("w2"), (Json{{{"id", id_of("w2", "SERVER 100")}, {"name", "SERVER 100"}},
                                {{"id", id_of("w2", "server 100")}, {"name", "server 100"}}}));
}

TEST_F(McpServers, FindsAServerByItsIdInItsWorkspaceOnly) {
  ASSERT_TRUE(insert_mcp_server(*connection_, "w1", "天气", "https://weather.example.com/mcp").has_value());
  const std::string id = id_of("w1", "天气");
  // Ids are 36 characters long.
  EXPECT_EQ(id.size(), 36u);

  // The server argument is trimmed of a space and a U+3000 before the lookup.
  auto found = find_mcp_server(*connection_, "w1", Json{{"server", " " + id + "\u3000"}});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->name, "天气");
  EXPECT_EQ(found->endpoint, "https://weather.example.com/mcp");

  // An id from another workspace is reported gone, just like an unknown id of 64 characters.
  EXPECT_EQ(test::error_of(find_mcp_server(*connection_, "w2", Json{{"server", id}})), texts::kMcpServerGone);
  EXPECT_EQ(test::error_of(find_mcp_server(*connection_, "w1", Json{{"server", std::string(64, 'x')}})),
            texts::kMcpServerGone);
  // A 65-character text is refused as an invalid field rather than looked up, so 64 is the longest
  // id tried. A number, a blank text, null, a missing key and non-object arguments get the same
  // refusal.
  for (const Json& arguments : {Json{{"server", std::string(65, 'x')}}, Json{{"server", 5}}, Json{{"server", "   "}},
                                Json{{"server", nullptr}}, Json::object(), Json("x")}) {
    EXPECT_EQ(test::error_of(find_mcp_server(*connection_, "w1", arguments)), texts::kServerFieldInvalid) << arguments.dump();
  }
}

// Removal succeeds whether or not a row matched: in another workspace, the first time, and again
// after the row is gone.
TEST_F(McpServers, RemovesByIdAndSucceedsWhenNothingMatched) {
  ASSERT_TRUE(insert_mcp_server(*connection_, "w1", "a", "https://a.example.com/").has_value());
  const std::string id = id_of("w1", "a");
  EXPECT_TRUE(remove_mcp_server_row(*connection_, "w2", id).has_value());  // not its workspace: nothing
  EXPECT_EQ(listed("w1").size(), 1u);
  EXPECT_TRUE(remove_mcp_server_row(*connection_, "w1", id).has_value());
  EXPECT_EQ(listed("w1"), Json::array());
  EXPECT_TRUE(remove_mcp_server_row(*connection_, "w1", id).has_value());
  EXPECT_EQ(test::error_of(find_mcp_server(*connection_, "w1", Json{{"server", id}})), texts::kMcpServerGone);
}

}  // namespace
}  // namespace quarvel
