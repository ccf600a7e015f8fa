/*
 * Decides whether a URL reported by the gateway may be shown as a source. check_web_source runs
 * text checks on the raw URL and then parses it. It requires http or https, a host that
 * host_allowed accepts, no credentials, port or fragment, and a query that is_page_locator_query
 * accepts. host_allowed sends bracketed hosts to the IPv6 check, dotted IPv4 to the range table,
 * and anything else to the name lists. A kept source carries the parser's text of the URL and a
 * trimmed, cut title.
 */
#include "local_agent/turn/web_source.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "common/url.hpp"

namespace quarvel {
namespace {

// Instance-metadata hosts of two cloud platforms that answer inside their own networks.
constexpr std::array<std::string_view, 3> kMetadataHosts = {
    "metadata.aliyun.com",
    "metadata.tencentyun.com",
    "metadata.tencentcloudapi.com",
};

// A plain suffix match, so "printer.local" is refused, while a bare "local" is already refused for
// lacking a dot.
constexpr std::array<std::string_view, 10> kBlockedSuffixes = {
    ".localhost", ".local", ".internal", ".lan", ".home", ".home.arpa", ".localdomain", ".invalid", ".example", ".test",
};

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

// Packs four octets into a host-order number; for example, ip4(10, 0, 0, 1) is 0x0A000001.
constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

constexpr std::array<Ipv4Range, 13> kBlockedIpv4 = {{
    {ip4(0, 0, 0, 0), 8},
    {ip4(10, 0, 0, 0), 8},
    {ip4(100, 64, 0, 0), 10},
    {ip4(127, 0, 0, 0), 8},
    {ip4(169, 254, 0, 0), 16},
    {ip4(172, 16, 0, 0), 12},
    {ip4(192, 0, 0, 0), 24},
    {ip4(192, 0, 2, 0), 24},
    {ip4(192, 88, 99, 0), 24},
    {ip4(192, 168, 0, 0), 16},
    {ip4(198, 18, 0, 0), 15},
    {ip4(198, 51, 100, 0), 24},
    {ip4(203, 0, 113, 0), 24},
}};

bool ipv4_allowed(std::uint32_t address) {
  for (const Ipv4Range& range : kBlockedIpv4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.base) return false;
  }
  return address < ip4(224, 0, 0, 0) && address != ip4(168, 63, 129, 16);
}

// Global unicast only, without the documentation, Teredo-style and relay ranges.
bool ipv6_allowed(const std::array<unsigned char, 16>& bytes) {
  // These are the first two 16-bit groups in network order; only a first group whose top three
  // bits are 001 passes the first test.
  const unsigned first = bytes[0] << 8 | bytes[1];
  const unsigned second = bytes[2] << 8 | bytes[3];
  if ((first & 0xE000) != 0x2000) return false;
  if (first == 0x2001 && (second < 0x0200 || second == 0x0db8)) return false;
  return first != 0x2002 && first != 0x3fff;
}

// A name without a dot, such as "intranet", is refused before the lists are checked.
bool name_allowed(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  for (std::string_view blocked : kMetadataHosts)
    if (host == blocked) return false;
  for (std::string_view suffix : kBlockedSuffixes)
    if (host.ends_with(suffix)) return false;
  return true;
}

bool host_allowed(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.starts_with('[') && host.ends_with(']')) {
    const std::string literal(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> bytes{};
    // The brackets are removed before parsing, and a literal that inet_pton rejects is refused.
    return inet_pton(AF_INET6, literal.c_str(), bytes.data()) == 1 && ipv6_allowed(bytes);
  }
  // The parser writes every IPv4 host, however it was typed, as four dotted decimals; a
  // domain never ends in a number.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4_allowed(ntohl(v4.s_addr));
  return name_allowed(host);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Digits only, not parsed as a number, so "007" passes and "" or "1a" do not.
bool is_page_number(std::string_view value) {
  if (value.empty() || value.size() > 20) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

// A missing, non-string, blank or control-character title gives no title but keeps the source.
std::optional<std::string> clean_title(const Json& value) {
  auto title = value.find("title");
  if (title == value.end() || !title->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(title->get_ref<const std::string&>());
  if (trimmed.empty() || has_control_chars(trimmed)) return std::nullopt;
  return std::string(prefix_chars(trimmed, kMaxWebSourceTitleChars));
}

}  // namespace

// Pairs are split on "&" and empty ones are skipped, so "p=1&&id=2" passes. Names are
// form-decoded, so "%70=3" counts as "p". A pair without "=" has an empty value and fails.
bool is_page_locator_query(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name != "p" && name != "id" && name != "page" && name != "article_id") return false;
    if (!is_page_number(value)) return false;
  }
  return true;
}

std::optional<Json> check_web_source(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto url_member = value.find("url");
  if (url_member == value.end() || !url_member->is_string()) return std::nullopt;
  const std::string& text = url_member->get_ref<const std::string&>();

  // The authority is cut from the raw text at the first "/", "?" or "#", so any "@" in it drops
  // the URL before the parser sees it.
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string_view after = std::string_view(text).substr(scheme_end + 3);
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (text.size() > kMaxWebSourceUrlBytes) return std::nullopt;
  if (has_control_chars(text) || text.find('\\') != std::string::npos) return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (!url->has_host() || url->host().empty() || url->user() || url->password()) return std::nullopt;
  if (!host_allowed(url->host())) return std::nullopt;
  // An explicit port, as the parser reports it, drops the source.
  if (url->port() || url->fragment()) return std::nullopt;
  if (url->query() && !is_page_locator_query(*url->query())) return std::nullopt;

  // The kept URL is the parser's own text, not the raw string.
  Json source = {{"url", url->text()}};
  if (auto title = clean_title(value)) source["title"] = std::move(*title);
  return source;
}

}  // namespace quarvel
