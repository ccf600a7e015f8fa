// Sources of the gateway's web steps: which links pass, how they are written back, and
// their titles.
#include "local_agent/turn/web_source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvel {
namespace {

struct UrlCase {
  std::string url;
  std::optional<std::string> kept;  // the written-back URL; none when dropped
};

std::optional<std::string> kept_url(const std::string& url) {
  auto source = check_web_source(Json{{"url", url}});
  if (!source) return std::nullopt;
  EXPECT_FALSE(source->contains("title"));
  return (*source)["url"].get<std::string>();
}

void expect_cases(const std::vector<UrlCase>& cases) {
  for (const UrlCase& c : cases) EXPECT_EQ(kept_url(c.url), c.kept) << c.url;
}

// A host that passes, written as the parser writes it.
UrlCase pass(const std::string& host) { return {"http://" + host + "/", "http://" + host + "/"}; }
UrlCase drop(const std::string& host) { return {"http://" + host + "/", std::nullopt}; }

TEST(WebSource, Ipv4RangeEdges) {
  expect_cases({
      drop("0.0.0.0"),         drop("0.255.255.255"),   pass("1.0.0.0"),
      pass("9.255.255.255"),   drop("10.0.0.0"),        drop("10.255.255.255"),  pass("11.0.0.0"),
      pass("100.63.255.255"),  drop("100.64.0.0"),      drop("100.127.255.255"), pass("100.128.0.0"),
      pass("126.255.255.255"), drop("127.0.0.1"),       drop("127.255.255.255"), pass("128.0.0.0"),
      pass("169.253.255.255"), drop("169.254.0.0"),     drop("169.254.255.255"), pass("169.255.0.0"),
      pass("172.15.255.255"),  drop("172.16.0.0"),      drop("172.31.255.255"),  pass("172.32.0.0"),
      pass("191.255.255.255"), drop("192.0.0.0"),       drop("192.0.0.255"),     pass("192.0.1.0"),
      drop("192.0.2.0"),       drop("192.0.2.255"),     pass("192.0.3.0"),
      pass("192.88.98.255"),   drop("192.88.99.0"),     drop("192.88.99.255"),   pass("192.88.100.0"),
      pass("192.167.255.255"), drop("192.168.0.0"),     drop("192.168.255.255"), pass("192.169.0.0"),
      pass("198.17.255.255"),  drop("198.18.0.0"),      drop("198.19.255.255"),  pass("198.20.0.0"),
      pass("198.51.99.255"),   drop("198.51.100.0"),    drop("198.51.100.255"),  pass("198.51.101.0"),
      pass("203.0.112.255"),   drop("203.0.113.0"),     drop("203.0.113.255"),   pass("203.0.114.0"),
      pass("223.255.255.255"), drop("224.0.0.0"),       drop("255.255.255.255"),
      pass("168.63.129.15"),   drop("168.63.129.16"),   pass("168.63.129.17"),
      pass("8.8.8.8"),
  });
}

TEST(WebSource, Ipv4InOtherSpellingsIsReadAsTheParserReadsIt) {
  expect_cases({
      {"http://0x7f.1/", std::nullopt},
      {"http://2130706433/", std::nullopt},
      {"http://127.1/", std::nullopt},
      {"http://0x08080808/", "http://8.8.8.8/"},
      {"http://8.8.8.8./", "http://8.8.8.8/"},
  });
}

TEST(WebSource, Ipv6Ranges) {
  expect_cases({
      drop("[::1]"),
      drop("[::]"),
      pass("[2606:4700::1]"),
      pass("[2000::1]"),
      drop("[1fff:ffff::1]"),
      pass("[3ffe::1]"),
      drop("[3fff::1]"),
      drop("[4000::1]"),
      drop("[2001::1]"),
      drop("[2001:1ff:ffff::1]"),
      pass("[2001:200::1]"),
      drop("[2001:db8::1]"),
      drop("[2001:db8:ffff::1]"),
      pass("[2001:db9::1]"),
      drop("[2002::1]"),
      drop("[2002:ffff::1]"),
      pass("[2003::1]"),
      drop("[fe80::1]"),
      drop("[fc00::1]"),
      drop("[ff02::1]"),
      {"http://[::ffff:8.8.8.8]/", std::nullopt},
      {"http://[2606:4700:0:0:0:0:0:1]/", "http://[2606:4700::1]/"},
  });
}

TEST(WebSource, HostNames) {
  expect_cases({
      pass("example.com"),
      pass("home.arpa"),
      pass("notlocal.com"),
      pass("printer.local.example.com"),
      drop("localhost"),
      drop("intranet"),
      drop("foo.localhost"),
      drop("printer.local"),
      drop("db.internal"),
      drop("nas.lan"),
      drop("router.home"),
      drop("router.home.arpa"),
      drop("box.localdomain"),
      drop("a.invalid"),
      drop("www.example"),
      drop("site.test"),
      drop("metadata.tencentyun.com"),
      drop("metadata.tencentcloudapi.com"),
      drop("metadata.aliyun.com"),
      pass("api.metadata.tencentyun.com"),
      {"http://METADATA.TencentYun.COM/", std::nullopt},
      {"http://metadata.tencentyun.com./", std::nullopt},
      {"http://Printer.LOCAL./", std::nullopt},
      {"https://News.Example.COM./a", "https://news.example.com./a"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/"},
  });
}

TEST(WebSource, SchemesPortsCredentialsAndFragments) {
  expect_cases({
      {"HTTPS://example.com", "https://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:8443/a", std::nullopt},
      {"http://example.com:443/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"ws://example.com/", std::nullopt},
      {"javascript://example.com/%0aalert(1)", std::nullopt},
      {"file://example.com/etc/passwd", std::nullopt},
      {"https:/example.com/", std::nullopt},
      {"example.com/page", std::nullopt},
      {"https:///", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://user:secret@example.com/", std::nullopt},
      {"https://:secret@example.com/", std::nullopt},
      {"https://example.com/@news", "https://example.com/@news"},
      {"https://example.com/a#part", std::nullopt},
      {"https://example.com/a#", std::nullopt},
      {"https://example.com\\a", std::nullopt},
      {"https://example.com/a\\b", std::nullopt},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/\t", std::nullopt},
      {"https://example.com/\n", std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
      {"https://example.com/\u0085", std::nullopt},
      {"https://example.com/\u00a0", "https://example.com/%C2%A0"},
  });
}

TEST(WebSource, QueriesMustLocateAPage) {
  const std::string twenty(20, '9');
  expect_cases({
      {"https://example.com/a?page=12", "https://example.com/a?page=12"},
      {"https://example.com/a?p=1", "https://example.com/a?p=1"},
      {"https://example.com/a?id=0042", "https://example.com/a?id=0042"},
      {"https://example.com/a?article_id=7&page=2", "https://example.com/a?article_id=7&page=2"},
      {"https://example.com/a?&&page=3&", "https://example.com/a?&&page=3&"},
      {"https://example.com/a?", "https://example.com/a?"},
      {"https://example.com/a?p%61ge=%31", "https://example.com/a?p%61ge=%31"},
      {"https://example.com/a?page=" + twenty, "https://example.com/a?page=" + twenty},
      {"https://example.com/a?page=" + twenty + "9", std::nullopt},
      {"https://example.com/a?q=12", std::nullopt},
      {"https://example.com/a?page=1&q=2", std::nullopt},
      {"https://example.com/a?PAGE=1", std::nullopt},
      {"https://example.com/a?page", std::nullopt},
      {"https://example.com/a?page=", std::nullopt},
      {"https://example.com/a?page=-1", std::nullopt},
      {"https://example.com/a?page=1+", std::nullopt},
      {"https://example.com/a?page=%EF%BC%91", std::nullopt},  // a full-width digit
  });
}

TEST(WebSource, PageLocatorQueries) {
  struct Case {
    std::string query;
    bool page;
  };
  const std::vector<Case> cases = {
      {"", true},         {"&", true},          {"page=1", true},       {"p=1&id=2", true},
      {"page=1=2", false}, {"=1", false},       {"page=1%00", false},   {"p+=1", false},
      {"article%5Fid=5", true}, {"id=" + std::string(21, '1'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_page_locator_query(c.query), c.page) << c.query;
}

TEST(WebSource, UrlLengthLimit) {
  const std::string head = "https://example.com/";
  const std::string at_limit = head + std::string(2048 - head.size(), 'a');
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_EQ(kept_url(at_limit), at_limit);
  EXPECT_EQ(kept_url(at_limit + "a"), std::nullopt);
}

TEST(WebSource, Titles) {
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "页";
  std::string one_sixty;
  for (int i = 0; i < 160; ++i) one_sixty += "页";

  struct Case {
    Json title;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {" \u3000 新闻标题\u00a0 ", "新闻标题"},
      {two_hundred, one_sixty},
      {"  " + one_sixty + "  ", one_sixty},
      {"第一行\n第二行", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\x7f", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"", std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto source = check_web_source(Json{{"url", "https://example.com/"}, {"title", c.title}});
    ASSERT_TRUE(source.has_value()) << c.title.dump() << ": a bad title never drops the source";
    if (c.kept) {
      EXPECT_EQ((*source)["title"], *c.kept) << c.title.dump();
    } else {
      EXPECT_FALSE(source->contains("title")) << c.title.dump();
    }
  }
}

TEST(WebSource, OnlyObjectsWithATextUrl) {
  for (const Json& value : {Json("https://example.com/"), Json::object(), Json{{"url", 1}}, Json{{"href", "https://a.com/"}},
                            Json::array({"https://example.com/"})}) {
    EXPECT_FALSE(check_web_source(value).has_value()) << value.dump();
  }
  EXPECT_EQ(check_web_source(Json{{"url", "https://example.com/x"}, {"snippet", "…"}}),
            (Json{{"url", "https://example.com/x"}}));
}

}  // namespace
}  // namespace quarvel
