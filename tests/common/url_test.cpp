// Addresses read as the WHATWG URL Standard reads them (what the page's `new URL()`
// gives). The rows come from the Standard's own examples, grouped by what they show.
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

constexpr const char* kFails = nullptr;

struct Row {
  const char* input;
  const char* base;  // "" for none
  const char* href;  // kFails when the input does not parse
};

void expect_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("input \"") + row.input + "\" base \"" + row.base + "\"");
    Result<Url> url = fail("the base does not parse");
    if (*row.base == '\0') {
      url = Url::parse(row.input);
    } else if (auto base = Url::parse(row.base)) {
      url = base->join(row.input);
    }
    if (row.href == kFails) {
      EXPECT_FALSE(url.has_value()) << url->text();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->text(), row.href);
    // Writing and reading again changes nothing.
    auto again = Url::parse(url->text());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->text(), url->text());
  }
}

TEST(Url, SpecialSchemesAndTheirSlashes) {
  expect_rows({
      {"https:example.org", "", "https://example.org/"},
      {"https://////example.com///", "", "https://example.com///"},
      {"https://example.com/././foo", "", "https://example.com/foo"},
      {"https://example.org//", "", "https://example.org//"},
      {"https://EXAMPLE.com/../x", "", "https://example.com/x"},
      {"HTTP://LocalHost:3000", "", "http://localhost:3000/"},
      {"ws://example.com", "", "ws://example.com/"},
      {"wss://example.com:443/rt", "", "wss://example.com/rt"},
      {"http:\\\\example.com\\a\\b", "", "http://example.com/a/b"},
      {"https:", "", kFails},
      {"http://", "", kFails},
      {"example", "", kFails},
      {"", "", kFails},
      {"//example.com/x", "", kFails},
  });
}

TEST(Url, LeadingAndTrailingControlsSpacesTabsAndNewlines) {
  expect_rows({
      {"  https://example.com/  ", "", "https://example.com/"},
      {"\x01\x1f https://example.com/\x1f ", "", "https://example.com/"},
      {"ht\ttp://exa\nmple.com/a\r\nb", "", "http://example.com/ab"},
      {"http://example.com/a\r\nX-Injected: 1", "", "http://example.com/aX-Injected:%201"},
  });
}

TEST(Url, PercentEncodesWhatEachPartCannotHold) {
  expect_rows({
      {"https://example.org/foo bar", "", "https://example.org/foo%20bar"},
      {"https://example.com/[]?[]#[]", "", "https://example.com/[]?[]#[]"},
      {"https://example/%?%#%", "", "https://example/%?%#%"},
      {"https://example/%25?%25#%25", "", "https://example/%25?%25#%25"},
      {"http://example.com/你好?q=你#片", "", "http://example.com/%E4%BD%A0%E5%A5%BD?q=%E4%BD%A0#%E7%89%87"},
      {"http://example.com/\"<>`{}^?\"<>'#\"<>`", "",
       "http://example.com/%22%3C%3E%60%7B%7D%5E?%22%3C%3E%27#%22%3C%3E%60"},
      {"foo://host/?'", "", "foo://host/?'"},
  });
  // A NUL inside the text is encoded, never passed on.
  auto with_nul = Url::parse(std::string_view("http://example.com/a\0b", 22));
  ASSERT_TRUE(with_nul.has_value()) << with_nul.error();
  EXPECT_EQ(with_nul->text(), "http://example.com/a%00b");
}

TEST(Url, DotSegmentsPlainAndPercentEncoded) {
  expect_rows({
      {"http://example.com/a/./b/../c", "", "http://example.com/a/c"},
      {"http://example.com/a/%2e/b/%2E%2e/c", "", "http://example.com/a/c"},
      {"http://example.com/a/.%2e/b", "", "http://example.com/b"},
      {"http://example.com/a/%2e.", "", "http://example.com/"},
      {"http://example.com/a/b/%2e%2e", "", "http://example.com/a/"},
      {"http://example.com/../../x", "", "http://example.com/x"},
      {"http://example.com/a/%2e%2e%2fb", "", "http://example.com/a/%2e%2e%2fb"},
      {"foo://host/a/%2e%2e/b", "", "foo://host/b"},
  });
}

TEST(Url, ResolvesReferencesAgainstABase) {
  expect_rows({
      {"hello:world", "https://example.com/", "hello:world"},
      {"https:example.org", "https://example.com/", "https://example.com/example.org"},
      {"\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/"},
      {"example", "https://example.com/demo", "https://example.com/example"},
      {"detail", "https://svc.example/api/v1/items?page=2#frag", "https://svc.example/api/v1/detail"},
      {"../x", "https://svc.example/api/v1/items", "https://svc.example/api/x"},
      {"?page=3", "https://svc.example/api/v1/items?page=2#frag", "https://svc.example/api/v1/items?page=3"},
      {"#other", "https://svc.example/api/v1/items?page=2#frag", "https://svc.example/api/v1/items?page=2#other"},
      {"", "https://svc.example/api/v1/items?page=2#frag", "https://svc.example/api/v1/items?page=2"},
      {"//elsewhere.example/p", "https://svc.example/api/", "https://elsewhere.example/p"},
      {"\\\\elsewhere.example/p", "https://svc.example/api/", "https://elsewhere.example/p"},
      {" //elsewhere.example/p", "https://svc.example/api/", "https://elsewhere.example/p"},
      {"/\\elsewhere.example/p", "https://svc.example/api/", "https://elsewhere.example/p"},
      {"\\\\elsewhere.example/p", "foo://svc.example/api/", "foo://svc.example/api/\\\\elsewhere.example/p"},
      {"http://other.example:8080/q", "https://svc.example/", "http://other.example:8080/q"},
      {"http:/other", "http://svc.example/a/b", "http://svc.example/other"},
      {"x", "mailto:someone@example.com", kFails},
      {"#x", "mailto:someone@example.com", "mailto:someone@example.com#x"},
  });
}

TEST(Url, OtherSchemesKeepAnOpaquePathOrAnOpaqueHost) {
  expect_rows({
      {"mailto:someone@example.com", "", "mailto:someone@example.com"},
      {"data:text/plain,Hello World", "", "data:text/plain,Hello World"},
      {"javascript:alert(1)", "", "javascript:alert(1)"},
      {"tel:+86 10 1234", "", "tel:+86 10 1234"},
      {"non-special:opaque  ?hi", "", "non-special:opaque?hi"},
      {"sc://Ex%41mple/x", "", "sc://Ex%41mple/x"},
      {"sc://ñ/x", "", "sc://%C3%B1/x"},
      {"sc://a b/", "", kFails},
      {"sc://", "", "sc://"},
      {"sc:///x", "", "sc:///x"},
      {"web+demo:/.//not-a-host/", "", "web+demo:/.//not-a-host/"},
  });
}

TEST(Url, FileUrls) {
  expect_rows({
      {"file:///C|/demo", "", "file:///C:/demo"},
      {"..", "file:///C:/demo", "file:///C:/"},
      {"file://loc%61lhost/", "", "file:///"},
      {"file:///home/u/a%20b.txt", "", "file:///home/u/a%20b.txt"},
      {"file:/home/u/x", "", "file:///home/u/x"},
      {"file://example.net/C:/", "", "file://example.net/C:/"},
      {"other.txt", "file:///home/u/x.txt", "file:///home/u/other.txt"},
  });
}

TEST(Url, HostsDomainsIpv4Ipv6AndIdna) {
  expect_rows({
      {"https://example%2Ecom/", "", "https://example.com/"},
      {"https://faß.example/", "", "https://xn--fa-hia.example/"},
      {"https://例子.测试/", "", "https://xn--fsqu00a.xn--0zwm56d/"},
      {"https://ＥＸＡＭＰＬＥ.com/", "", "https://example.com/"},
      {"https://example。com/", "", "https://example.com/"},
      {"https://xn--fa-hia.example/", "", "https://xn--fa-hia.example/"},
      {"https://xn--a.example/", "", kFails},
      {"https://%ef%b7%90.example/", "", kFails},
      {"http://0/", "", "http://0.0.0.0/"},
      {"http://%30/", "", "http://0.0.0.0/"},
      {"http://0x/", "", "http://0.0.0.0/"},
      {"http://0xffffffff/", "", "http://255.255.255.255/"},
      {"http://127.1/", "", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "", "http://127.0.0.1/"},
      {"http://09/", "", kFails},
      {"http://example.255/", "", kFails},
      {"http://256.256.256.256/", "", kFails},
      {"http://example^example/", "", kFails},
      {"https://ex ample.org/", "", kFails},
      {"http://exa%20mple.org/", "", kFails},
      {"http://[0:0::1]/", "", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
      {"http://[0:0::1%5D/", "", kFails},
      {"http://[0:0::%31]/", "", kFails},
      {"http://[www.example.com]/", "", kFails},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", kFails},
  });
}

TEST(Url, PortsAndUserInfo) {
  expect_rows({
      {"https://example.com:443/a", "", "https://example.com/a"},
      {"http://example.com:80", "", "http://example.com/"},
      {"http://example.com:443/", "", "http://example.com:443/"},
      {"http://example.com:0008080/", "", "http://example.com:8080/"},
      {"http://example.com:/", "", "http://example.com/"},
      {"https://example.com:demo", "", kFails},
      {"https://example.com:65536/", "", kFails},
      {"https://user:password@example.org/", "", "https://user:password@example.org/"},
      {"https://test:@test", "", "https://test@test/"},
      {"https://:@test", "", "https://test/"},
      {"http://a@b@c/", "", "http://a%40b@c/"},
      {"http://us er:p@ss:w@host/", "", "http://us%20er:p%40ss%3Aw@host/"},
      {"http://user@/", "", kFails},
  });
}

TEST(Url, PartsOfAParsedUrl) {
  struct Case {
    std::string input;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    Opt user, password;
    std::string path;
    Opt query, fragment;
    std::string origin;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", nullopt, nullopt, nullopt, "/", nullopt, nullopt,
       "https://example.com"},
      {"https://example.com:8443/x/y", "https", "example.com", 8443, nullopt, nullopt, "/x/y", nullopt, nullopt,
       "https://example.com:8443"},
      {"http://[::1]:8080/p", "http", "[::1]", 8080, nullopt, nullopt, "/p", nullopt, nullopt, "http://[::1]:8080"},
      {"https://u:p@example.com/", "https", "example.com", nullopt, "u", "p", "/", nullopt, nullopt,
       "https://example.com"},
      {"https://example.com/s?a=1&b=%20#top", "https", "example.com", nullopt, nullopt, nullopt, "/s", "a=1&b=%20",
       "top", "https://example.com"},
      {"https://example.com/?", "https", "example.com", nullopt, nullopt, nullopt, "/", "", nullopt,
       "https://example.com"},
      {"mailto:someone@example.com", "mailto", "", nullopt, nullopt, nullopt, "someone@example.com", nullopt,
       nullopt, "null"},
      {"file:///etc/hosts", "file", "", nullopt, nullopt, nullopt, "/etc/hosts", nullopt, nullopt, "null"},
      {"blob:https://whatwg.org/d0360e2f-caee-469f-9a2f-87d5b0456f6f", "blob", "", nullopt, nullopt, nullopt,
       "https://whatwg.org/d0360e2f-caee-469f-9a2f-87d5b0456f6f", nullopt, nullopt, "https://whatwg.org"},
      {"blob:d0360e2f-caee-469f-9a2f-87d5b0456f6f", "blob", "", nullopt, nullopt, nullopt,
       "d0360e2f-caee-469f-9a2f-87d5b0456f6f", nullopt, nullopt, "null"},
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
    EXPECT_EQ(url->origin(), c.origin);
  }
  EXPECT_TRUE(Url::parse("mailto:x").value().has_opaque_path());
  EXPECT_FALSE(Url::parse("mailto:x").value().has_host());
  EXPECT_TRUE(Url::parse("file:///x").value().has_host());
}

TEST(Url, PortOrDefaultAndOrigins) {
  EXPECT_EQ(Url::parse("https://a.example").value().port_or_default(), 443);
  EXPECT_EQ(Url::parse("http://a.example").value().port_or_default(), 80);
  EXPECT_EQ(Url::parse("http://a.example:81").value().port_or_default(), 81);
  EXPECT_EQ(Url::parse("file:///x").value().port_or_default(), nullopt);
  EXPECT_TRUE(Url::parse("https://a.example/x").value().same_origin(Url::parse("https://A.EXAMPLE:443/y?z").value()));
  EXPECT_FALSE(Url::parse("https://a.example/").value().same_origin(Url::parse("http://a.example/").value()));
  EXPECT_FALSE(Url::parse("https://a.example/").value().same_origin(Url::parse("https://a.example:444/").value()));
  EXPECT_FALSE(Url::parse("https://a.example/").value().same_origin(Url::parse("https://b.example/").value()));
  // Opaque origins match nothing, not even an equal address.
  const auto data = Url::parse("data:text/plain,x").value();
  EXPECT_FALSE(data.same_origin(data));
  EXPECT_FALSE(Url::parse("file:///a").value().same_origin(Url::parse("file:///a").value()));
}

}  // namespace
}  // namespace quarvel
