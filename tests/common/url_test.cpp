#include "common/url.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(Url, ParsesPartsAndSerializes) {
  struct Case {
    std::string input;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    Opt user, password;
    std::string path;
    Opt query, fragment;
    std::string text, origin;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", nullopt, nullopt, nullopt, "/", nullopt, nullopt,
       "https://example.com/", "https://example.com"},
      {"https://example.com:443/a", "https", "example.com", nullopt, nullopt, nullopt, "/a", nullopt, nullopt,
       "https://example.com/a", "https://example.com"},
      {"http://example.com:80", "http", "example.com", nullopt, nullopt, nullopt, "/", nullopt, nullopt,
       "http://example.com/", "http://example.com"},
      {"https://example.com:8443/x/y", "https", "example.com", 8443, nullopt, nullopt, "/x/y", nullopt, nullopt,
       "https://example.com:8443/x/y", "https://example.com:8443"},
      {"http://example.com:443/", "http", "example.com", 443, nullopt, nullopt, "/", nullopt, nullopt,
       "http://example.com:443/", "http://example.com:443"},
      {"HTTP://LocalHost:3000", "http", "localhost", 3000, nullopt, nullopt, "/", nullopt, nullopt,
       "http://localhost:3000/", "http://localhost:3000"},
      {"http://[::1]:8080/p", "http", "[::1]", 8080, nullopt, nullopt, "/p", nullopt, nullopt,
       "http://[::1]:8080/p", "http://[::1]:8080"},
      {"http://[::1]", "http", "[::1]", nullopt, nullopt, nullopt, "/", nullopt, nullopt, "http://[::1]/",
       "http://[::1]"},
      {"http://127.0.0.1/", "http", "127.0.0.1", nullopt, nullopt, nullopt, "/", nullopt, nullopt,
       "http://127.0.0.1/", "http://127.0.0.1"},
      {"https://u:p@example.com/", "https", "example.com", nullopt, "u", "p", "/", nullopt, nullopt,
       "https://u:p@example.com/", "https://example.com"},
      {"https://u@example.com/", "https", "example.com", nullopt, "u", nullopt, "/", nullopt, nullopt,
       "https://u@example.com/", "https://example.com"},
      {"https://example.com/s?a=1&b=%20#top", "https", "example.com", nullopt, nullopt, nullopt, "/s", "a=1&b=%20",
       "top", "https://example.com/s?a=1&b=%20#top", "https://example.com"},
      {"https://example.com?q", "https", "example.com", nullopt, nullopt, nullopt, "/", "q", nullopt,
       "https://example.com/?q", "https://example.com"},
      {"https://example.com/?", "https", "example.com", nullopt, nullopt, nullopt, "/", "", nullopt,
       "https://example.com/", "https://example.com"},
      {"wss://example.com:443/rt", "wss", "example.com", nullopt, nullopt, nullopt, "/rt", nullopt, nullopt,
       "wss://example.com/rt", "wss://example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->origin(), c.origin);
    auto again = Url::parse(url->text());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  const std::string bad[] = {
      "",
      "example.com",
      "/relative/path",
      "//example.com/x",
      "http://",
      "https://example.com:65536/",
      "https://example.com:port/",
      "http://exa mple.com/",
      "http://example.com/a b",
      "http://example.com/a\r\nX-Injected: 1",
      std::string("http://example.com/\0x", 20),
      "not a url",
      "mailto:someone@example.com",
  };
  for (const auto& text : bad) EXPECT_FALSE(Url::parse(text).has_value()) << text;
}

TEST(Url, PortOrDefaultAndOrigins) {
  EXPECT_EQ(Url::parse("https://a.example").value().port_or_default(), 443);
  EXPECT_EQ(Url::parse("http://a.example").value().port_or_default(), 80);
  EXPECT_EQ(Url::parse("http://a.example:81").value().port_or_default(), 81);
  EXPECT_TRUE(Url::parse("https://a.example/x").value().same_origin(Url::parse("https://A.EXAMPLE:443/y?z").value()));
  EXPECT_FALSE(Url::parse("https://a.example/").value().same_origin(Url::parse("http://a.example/").value()));
  EXPECT_FALSE(Url::parse("https://a.example/").value().same_origin(Url::parse("https://a.example:444/").value()));
  EXPECT_FALSE(Url::parse("https://a.example/").value().same_origin(Url::parse("https://b.example/").value()));
}

TEST(Url, JoinResolvesReferences) {
  const auto base = Url::parse("https://svc.example/api/v1/items?page=2#frag").value();
  const std::pair<std::string, std::string> cases[] = {
      {"detail", "https://svc.example/api/v1/detail"},
      {"/auth/session", "https://svc.example/auth/session"},
      {"../x", "https://svc.example/api/x"},
      {"/a/../b/./c", "https://svc.example/b/c"},
      {"?page=3", "https://svc.example/api/v1/items?page=3"},
      {"#other", "https://svc.example/api/v1/items?page=2#other"},
      {"", "https://svc.example/api/v1/items?page=2"},
      {"//elsewhere.example/p", "https://elsewhere.example/p"},
      {"http://other.example:8080/q", "http://other.example:8080/q"},
      {"/auth/captcha/challenge?phone=123&purpose=login", "https://svc.example/auth/captcha/challenge?phone=123&purpose=login"},
  };
  for (const auto& [reference, expected] : cases) {
    auto joined = base.join(reference);
    ASSERT_TRUE(joined.has_value()) << reference << ": " << joined.error();
    EXPECT_EQ(joined->text(), expected) << reference;
  }
  const auto origin = Url::parse("http://127.0.0.1:9000").value();
  EXPECT_EQ(origin.join("workspaces/w1").value().text(), "http://127.0.0.1:9000/workspaces/w1");
  EXPECT_FALSE(base.join("http://exa mple.com/").has_value());
  EXPECT_EQ(base.join("/a b").value().text(), "https://svc.example/a%20b");  // curl escapes spaces in references
  EXPECT_FALSE(base.join("/a\r\nX: 1").has_value());
}

}  // namespace
}  // namespace quarvel
