// Which addresses may be an MCP server's endpoint, and the form they are used in.
#include "local_agent/mcp/mcp_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.hpp"
#include "support/mcp_texts.hpp"

namespace quarvel {
namespace {

// One accepted address: the text handed to check_mcp_endpoint, and the text() the endpoint it
// returns must give back.
struct Accepted {
  const char* given;
  const char* used;
};

TEST(McpEndpoint, AcceptsHttpsAnywhereAndHttpOnThisComputerInItsWrittenForm) {
  // The used forms lowercase the host, add "/" when the path is empty, drop the default port 443
  // and trim blanks on both ends, including the ideographic and no-break spaces. The path keeps
  // its case, as in "/A/b".
  const Accepted cases[] = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp"},
      {"https://MCP.Example.com:8443/A/b", "https://mcp.example.com:8443/A/b"},
      {"https://mcp.example.com", "https://mcp.example.com/"},
      {"https://10.1.2.3/mcp", "https://10.1.2.3/mcp"},
      {"http://localhost/mcp", "http://localhost/mcp"},
      {" http://LOCALHOST:9/x ", "http://localhost:9/x"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/"},
      {"http://[::1]:8080/mcp/deep/path", "http://[::1]:8080/mcp/deep/path"},
      // Written forms of the same hosts, as the URL parser reads them.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"https://mcp.example.com:443/", "https://mcp.example.com/"},
      {"\u3000\thttps://mcp.example.com/\u00a0\n", "https://mcp.example.com/"},
  };
  for (const auto& [given, used] : cases) {
    auto endpoint = check_mcp_endpoint(given);
    // ASSERT rather than EXPECT, so that endpoint-> on the next line is never reached when the
    // address was refused.
    ASSERT_TRUE(endpoint.has_value()) << given << ": " << endpoint.error();
    EXPECT_EQ(endpoint->text(), used) << given;
  }
}

TEST(McpEndpoint, RefusesOtherHostsSchemesCredentialsQueriesAndFragmentsWithOneText) {
  const char* refused[] = {
      "http://192.168.1.5/mcp",   "http://10.0.0.1/",          "http://127.0.0.2/",
      "http://example.com/mcp",   "http://localhost.example/", "http://[::2]/",
      "ftp://mcp.example.com/",   "ws://localhost/mcp",        "file:///tmp/mcp",
      "https://user@mcp.example.com/", "https://:secret@mcp.example.com/", "https://u:p@mcp.example.com/",
      "https://mcp.example.com/mcp?", "https://mcp.example.com/mcp?a=1", "https://mcp.example.com/mcp#",
      "https://mcp.example.com/mcp#tools", "http://localhost/?",
  };
  for (const char* given : refused) {
    // Every reason in this list leads to the same text, kMcpEndpointRefused, so a caller cannot
    // tell which rule failed.
    EXPECT_EQ(test::error_of(check_mcp_endpoint(given)), test::texts::kMcpEndpointRefused) << given;
  }
}

TEST(McpEndpoint, RefusesWhatIsNoAbsoluteAddress) {
  // Empty or blank input, a missing scheme, a scheme with no host, an unclosed bracket and a blank
  // inside the host all give kMcpEndpointIncomplete, not the refusal text.
  for (const char* given : {"", "   ", "mcp.example.com/mcp", "/mcp", "https://", "http://[::1/", "https://exa mple.com/"}) {
    EXPECT_EQ(test::error_of(check_mcp_endpoint(given)), test::texts::kMcpEndpointIncomplete) << '"' << given << '"';
  }
}

TEST(McpEndpoint, CountsTheLengthBeforeTrimming) {
  const std::string address = "https://mcp.example.com/mcp";
  // The address is 27 bytes, so 2,021 blanks bring the untrimmed input to exactly 2,048 bytes.
  const std::string at_limit = address + std::string(2048 - address.size(), ' ');
  ASSERT_EQ(at_limit.size(), 2048u);
  // 2,048 bytes is still within the limit, and the trailing blanks are trimmed away afterwards.
  auto endpoint = check_mcp_endpoint(at_limit);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  EXPECT_EQ(endpoint->text(), address);

  // 2,049 bytes is too long even though trimming would leave the same 27-byte address, because the
  // limit is counted on the raw text.
  EXPECT_EQ(test::error_of(check_mcp_endpoint(at_limit + " ")), test::texts::kMcpEndpointTooLong);
  // 2,049 blanks give the length text rather than kMcpEndpointIncomplete, so the length check runs
  // before trimming.
  EXPECT_EQ(test::error_of(check_mcp_endpoint(std::string(2049, ' '))), test::texts::kMcpEndpointTooLong);
}

}  // namespace
}  // namespace quarvel
