// The service base the set-up step accepts, addresses placed on it, and the names
// derived from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/account_key.hpp"
#include "auth/service_base.hpp"
#include "auth/service_url.hpp"
#include "common/hashes.hpp"
#include "support/auth_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

TEST(ServiceBase, OnlyHttpsOriginsOrLocalHttpPass) {
  struct Case {
    const char* text;
    const char* expected;  // the accepted base's text, or the error
  };
  const std::string insecure(test::texts::kServiceBaseInsecure);
  const std::string invalid(test::texts::kServiceBaseInvalid);
  const std::vector<Case> cases = {
      {"https://account.example.com", "https://account.example.com/"},
      {"https://account.example.com/", "https://account.example.com/"},
      {"https://account.example.com:443/", "https://account.example.com/"},
      {"https://account.example.com:8443/", "https://account.example.com:8443/"},
      {"HTTPS://Account.Example.COM/", "https://account.example.com/"},
      {"http://localhost/", "http://localhost/"},
      {"http://localhost:3000/", "http://localhost:3000/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://account.example.com/", insecure.c_str()},
      {"http://127.0.0.2/", insecure.c_str()},
      {"http://localhost.example.com/", insecure.c_str()},
      {"http://[::2]/", insecure.c_str()},
      {"ftp://account.example.com/", insecure.c_str()},
      {"wss://account.example.com/", insecure.c_str()},
      {"https://user@account.example.com/", insecure.c_str()},
      {"https://user:secret@account.example.com/", insecure.c_str()},
      {"https://:secret@account.example.com/", insecure.c_str()},
      {"https://account.example.com/?a=1", insecure.c_str()},
      {"https://account.example.com/?", insecure.c_str()},
      {"https://account.example.com/#top", insecure.c_str()},
      {"https://account.example.com/api/", insecure.c_str()},
      {"https://account.example.com/api", insecure.c_str()},
      {"https://account.example.com//", insecure.c_str()},
      {"http://localhost/api", insecure.c_str()},
      {"", invalid.c_str()},
      {"account.example.com", invalid.c_str()},
      {"https://", invalid.c_str()},
      {"not a url", invalid.c_str()},
  };
  for (const auto& c : cases) {
    auto checked = check_service_base(c.text);
    std::string got = checked ? checked->text() : checked.error();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(ServiceUrl, StaysOnTheBaseOrigin) {
  test::AuthFixture account("https://account.example.com/");
  struct Case {
    const char* path;
    const char* expected;
  };
  const std::string cross(test::texts::kCrossSiteRefused);
  const std::vector<Case> cases = {
      {"/workspaces/w1", "https://account.example.com/workspaces/w1"},
      {"workspaces/w1?x=1", "https://account.example.com/workspaces/w1?x=1"},
      {"../../up", "https://account.example.com/up"},
      {"https://account.example.com/a", "https://account.example.com/a"},
      {"//other.example.com/a", cross.c_str()},
      {"https://other.example.com/a", cross.c_str()},
      {"http://account.example.com/a", cross.c_str()},
      {"https://account.example.com:8443/a", cross.c_str()},
      {"https://account.example.com.evil.com/a", cross.c_str()},
      {"https://user@account.example.com.evil.com/", cross.c_str()},
      // Read as the page reads them: backslashes are slashes and leading spaces go.
      {"\\\\evil.example/x", cross.c_str()},
      {"/\\evil.example/x", cross.c_str()},
      {" //evil.example/x", cross.c_str()},
      {"\t//evil.example/x", cross.c_str()},
      {"https:evil", "https://account.example.com/evil"},
      {"/%2e%2e/%2E./up", "https://account.example.com/up"},
      {"/a b", "https://account.example.com/a%20b"},
      // Addresses of other schemes parse, and their opaque origins match no base.
      {"mailto:someone@example.com", cross.c_str()},
      {"data:text/plain,hello", cross.c_str()},
      {"javascript:alert(1)", cross.c_str()},
      {"file:///etc/passwd", cross.c_str()},
  };
  for (const auto& c : cases) {
    auto url = service_url(*account.auth, c.path);
    EXPECT_EQ(url ? url->text() : url.error(), c.expected) << c.path;
  }
  auto web = service_url(*account.auth, "/terms", ServiceOrigin::web);
  ASSERT_TRUE(web.has_value()) << web.error();
  EXPECT_EQ(web->scheme(), "https");
  EXPECT_EQ(web->path(), "/terms");
  EXPECT_EQ(test::error_of(service_url(*account.auth, "https://account.example.com/terms", ServiceOrigin::web)), cross)
      << "the web origin is not the service's";
  EXPECT_EQ(test::error_of(service_url(*account.auth, "http://[oops/")), test::texts::kWorkspaceUrlInvalid);
}

TEST(AccountNames, FollowTheBaseTheUserAndTheProfileBytes) {
  EXPECT_EQ(account_key("https://account.example.com/", "u1"), sha256_hex("https://account.example.com/|u1"));
  EXPECT_NE(account_key("https://account.example.com/", "u1"), account_key("http://localhost:3000/", "u1"));

  auto base = check_service_base("https://account.example.com/");
  auto other_base = check_service_base("http://127.0.0.1:8080/");
  ASSERT_TRUE(base && other_base);
  EXPECT_EQ(credential_account_name("/home/李/profile", *base),
            sha256_hex("/home/李/profile|https://account.example.com/"));
  EXPECT_NE(credential_account_name("/p", *base), credential_account_name("/p", *other_base))
      << "sessions of different services never mix";
  // Shown as text both would read "/p/\uFFFD"; their raw bytes keep them apart.
  EXPECT_NE(credential_account_name("/p/\xff", *base), credential_account_name("/p/\xfe", *base));
  EXPECT_EQ(credential_account_name("/p/\xff", *base).size(), 64u);
}

}  // namespace
}  // namespace quarvel
