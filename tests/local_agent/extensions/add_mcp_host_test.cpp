// local_agent_add_mcp as the page calls it: the headless command host with a signed-in
// session, the account stand-in confirming workspaces, the MCP stand-in answering the
// connection test, and the account's database file read by a second connection.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "local_agent/extensions/mcp_servers.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/mcp_server.hpp"
#include "support/closed_port.hpp"
#include "support/command_host_client.hpp"
#include "support/host_account_database.hpp"
#include "support/mcp_texts.hpp"
#include "support/page_texts.hpp"
#include "support/scoped_env.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Every test starts from fresh services, a fresh set of MCP servers and a new command host that is
// already signed in as u1. Each command therefore sends the same access_id_ and works on u1's
// database.
class AddMcpHost : public ::testing::Test {
 protected:
  // Order matters here. The session is registered and installed before the services start. Both
  // servers start before their base URL goes into the environment. The host client is created only
  // after both variables are set.
  AddMcpHost() {
    accounts_.add_session("host-session", "u1");
    accounts_.install(services_);
    mcp_.add_server({.name = "tools", .event_stream = true});
    mcp_.add_server({.name = "crowded", .extra_tools = 255});  // 257 tools on one page
    mcp_.add_server({.name = "stalled"});
    // The ten-second delay on initialize is longer than each value set in QUARVEL_MCP_LIMITS_MS
    // below (1000, 300 and 300 ms). Adding this server therefore ends in the unreachable error
    // rather than a stored row.
    mcp_.script("stalled", {.on = "initialize", .delay = std::chrono::milliseconds(10'000)});
    if (!services_.start() || !mcp_.start()) throw std::runtime_error("cannot bind a loopback port");
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
    limits_ = std::make_unique<test::ScopedEnv>("QUARVEL_MCP_LIMITS_MS", "1000,300,300");
    host_ = std::make_unique<test::CommandHostClient>();
    // The cookie names the session registered above. The accessId from the ok answer is what every
    // later command presents.
    auto status = host_->answer(host_->host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
    // A missing answer, or one without ok, aborts the fixture with the dumped answer, so a failed
    // sign-in shows what the host sent back.
    if (!status || !status->contains("ok")) throw std::runtime_error("no session: " + status.value_or(Json()).dump());
    access_id_ = (*status)["ok"]["accessId"];
  }
  // Teardown runs in the reverse of setup: the host goes first, the MCP servers' holds are
  // released before they stop, and the services stop last.
  ~AddMcpHost() override {
    host_.reset();
    mcp_.release_holds();
    mcp_.stop();
    services_.stop();
  }

  // The command's answer line: {"ok": null} or {"err": text}.
  Json add(const std::string& workspace, const std::string& name, const std::string& endpoint) {
    auto answer = host_->run("local_agent_add_mcp", Json{{"accessId", access_id_},
                                                         {"workspaceId", workspace},
                                                         {"name", name},
                                                         {"endpoint", endpoint}});
    // A missing answer is recorded as a failure and turned into an empty object, so the comparison
    // that follows fails instead of dereferencing nothing.
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer.value_or(Json::object());
  }
  static Json ok() { return Json{{"ok", nullptr}}; }
  static Json err(std::string_view text) { return Json{{"err", text}}; }
  // Drops the answer's id field so the rest can be compared with ok() or err().
  static Json without_id(Json answer) {
    answer.erase("id");
    return answer;
  }

  // The servers stored for a workspace, by name, as the database holds them.
  Json stored(const std::string& workspace) {
    // Reads through database(), the test's own connection to the account's file, so it sees what
    // the host committed. Rows come back as [name, endpoint] pairs sorted by name.
    auto db = database().lock();
    EXPECT_TRUE(db.has_value());
    auto query = (*db)->prepare("SELECT name, endpoint FROM local_mcp_servers WHERE workspace_id=?1 ORDER BY name");
    EXPECT_TRUE(query.has_value());
    EXPECT_TRUE(query->bind_text(1, workspace).has_value());
    Json rows = Json::array();
    while (query->step().value_or(false)) rows.push_back(Json::array({*query->column_text(0), *query->column_text(1)}));
    return rows;
  }
  AccountConnection& database() {
    // Opened on first use and kept for the rest of the test, so stored() and direct inserts share
    // one connection.
    if (!database_) database_ = test::open_host_account_database(*host_, services_.base_url(), "u1");
    return *database_;
  }

  fake::AccountService accounts_;
  fake::ServiceHost services_;
  fake::McpStandIn mcp_;
  std::unique_ptr<test::ScopedEnv> base_;
  std::unique_ptr<test::ScopedEnv> limits_;
  std::unique_ptr<test::CommandHostClient> host_;
  std::unique_ptr<AccountConnection> database_;
  std::string access_id_;
};

// A good add trims the name, here two leading spaces and one trailing. The connection test is one
// full MCP session: three POSTs and a closing DELETE.
TEST_F(AddMcpHost, StoresAServerThatAnsweredAListingSessionOnce) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(mcp_.port()) + "/mcp/tools";
  EXPECT_EQ(without_id(add("w1", "  工具箱 ", endpoint)), ok());
  EXPECT_EQ(stored("w1"), Json::array({Json::array({"工具箱", endpoint})}));
  std::vector<std::string> sent;
  // POST requests are recorded by their JSON-RPC method, any other request by its HTTP method.
  for (const auto& request : mcp_.requests("tools")) sent.push_back(request.method == "POST" ? request.rpc_method : request.method);
  EXPECT_EQ(sent, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "DELETE"}));

  // The same address written otherwise is the same endpoint.
  const std::string spelled = " http://LOCALHOST:" + std::to_string(mcp_.port()) + "/mcp/tools ";
  // Surrounding spaces are dropped and the host name is stored in lower case.
  EXPECT_EQ(without_id(add("w2", "tools", spelled)), ok());
  EXPECT_EQ(stored("w2"), Json::array({Json::array({"tools", "http://localhost:" + std::to_string(mcp_.port()) + "/mcp/tools"})}));
  // The same endpoint under a new name is refused with the taken text.
  EXPECT_EQ(without_id(add("w2", "again", "http://localhost:" + std::to_string(mcp_.port()) + "/mcp/tools")),
            err(texts::kMcpServerTaken));
  // The name tools is already stored in w2, so this is refused whatever the endpoint.
  EXPECT_EQ(without_id(add("w2", "tools", endpoint)), err(texts::kMcpServerTaken));
  EXPECT_EQ(stored("w2").size(), 1u);
}

// Every case below must be refused with its own text, and at the end w1 must hold no server at
// all.
TEST_F(AddMcpHost, StoresNothingWhenACheckOrTheConnectionTestFails) {
  const std::string base = "http://127.0.0.1:" + std::to_string(mcp_.port()) + "/mcp/";
  test::ClosedPort closed;
  struct Refusal {
    const char* why;
    std::string name;
    std::string endpoint;
    std::string_view error;
  };
  // The 81-byte name is 80 letters and a space, so its length is judged before trimming. The blank
  // name is a space and an ideographic space. The 404 case expects the HTTP status inside the
  // error text.
  const Refusal cases[] = {
      {"an 81-byte name", std::string(80, 'n') + " ", base + "tools", texts::kMcpServerNameInvalid},
      {"a name ending in a line feed", "tools\n", base + "tools", texts::kMcpServerNameInvalid},
      {"a blank name", " \u3000", base + "tools", texts::kMcpServerNameInvalid},
      {"an address of another computer", "x", "http://192.168.1.5/mcp", texts::kMcpEndpointRefused},
      {"an address with a query", "x", base + "tools?", texts::kMcpEndpointRefused},
      {"nobody listening", "x", closed.base_url() + "mcp", texts::kMcpUnreachable},
      {"a server that never answers", "x", base + "stalled", texts::kMcpUnreachable},
      {"257 tools on the first page", "x", base + "crowded", texts::kMcpTooManyTools},
      {"no such server", "x", base + "nobody", "MCP 连接失败（HTTP 404）"},
  };
  // The why text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(without_id(add("w1", c.name, c.endpoint)), err(c.error)) << c.why;
  EXPECT_EQ(stored("w1"), Json::array());
}

TEST_F(AddMcpHost, RefusesTheSeventeenthServerOfAWorkspace) {
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    // Rows go straight into the account's database through the connection stored() uses, without
    // any connection test.
    ASSERT_TRUE(insert_mcp_server(database(), "w1", "s" + n, "https://mcp.example.com/" + n).has_value());
  }
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(mcp_.port()) + "/mcp/tools";
  // The seventeenth is refused with the same text as a duplicate, although its name and endpoint
  // are new to w1.
  EXPECT_EQ(without_id(add("w1", "seventeenth", endpoint)), err(texts::kMcpServerTaken));
  EXPECT_EQ(stored("w1").size(), 16u);
  // The limit counts per workspace, so w2 still accepts the same server.
  EXPECT_EQ(without_id(add("w2", "seventeenth", endpoint)), ok());
}

// A wrong accessId and a malformed workspace id are each refused. Afterwards the tools server has
// no recorded request, so both checks come before any connection.
TEST_F(AddMcpHost, PassesTheGateBeforeAnyNetworkWork) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(mcp_.port()) + "/mcp/tools";
  auto answer = host_->run("local_agent_add_mcp",
                           Json{{"accessId", "not-the-session"}, {"workspaceId", "w1"}, {"name", "x"}, {"endpoint", endpoint}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(without_id(*answer), err(texts::kSignInRequired));
  EXPECT_EQ(without_id(add("bad workspace!", "x", endpoint)), err(texts::kWorkspaceIdInvalid));
  EXPECT_TRUE(mcp_.requests("tools").empty());
}

}  // namespace
}  // namespace quarvel
