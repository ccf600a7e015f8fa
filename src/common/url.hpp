#pragma once
// The one URL type. It reads, resolves and writes addresses as the WHATWG URL Standard
// does, which is what the page's `new URL()` and every browser do: leading and
// trailing spaces and control characters are dropped, tabs and newlines removed,
// backslashes count as slashes in special schemes (http, https, ws, wss, ftp, file),
// "%2e" segments count as dot segments, spaces and other bytes outside the allowed
// sets are percent-encoded, hosts go through IDNA and IPv4/IPv6 parsing, and other
// schemes ("mailto:", "data:", "javascript:" ...) keep an opaque path. A default port
// is dropped, so equal origins compare equal. Checks on addresses use this type only;
// libcurl just carries the written form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

class Url {
 public:
  // An absolute URL. The error text is technical (English): callers give their own sentence.
  static Result<Url> parse(std::string_view text);

  // Resolves a URL reference against this URL: a relative or root path, "?query",
  // "#fragment", "//host/path", a whole URL, or "" (this URL without its fragment).
  Result<Url> join(std::string_view reference) const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;
  // The host as written: a lower-case ASCII domain, dotted IPv4, "[...]" IPv6, or an
  // opaque host; empty when the URL has none (or an empty one, as "file:///").
  const std::string& host() const { return host_ ? *host_ : empty_; }
  bool has_host() const { return host_.has_value(); }
  std::optional<std::uint16_t> port() const { return port_; }  // none when absent or the default
  std::optional<std::uint16_t> port_or_default() const;        // none for a scheme without one
  std::optional<std::string> user() const;                     // none when empty
  std::optional<std::string> password() const;                 // none when empty
  const std::string& path() const { return path_text_; }       // "/" for a bare http origin
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for http, https, ws, wss and ftp (and for a blob: URL of an
  // http or https one); "null" for every other URL, whose origin is opaque.
  std::string origin() const;
  // Two opaque origins are never the same.
  bool same_origin(const Url& other) const;

  // For a "file:" URL naming this computer (no host; "localhost" is dropped when read): its
  // path with percent-escapes decoded, as bytes that need not be UTF-8. None for any other URL.
  std::optional<std::string> local_file_path() const;

  // The whole URL, e.g. "https://example.com/" for a bare origin.
  const std::string& text() const { return text_; }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  class Parser;
  Url() = default;
  static Result<Url> parse(std::string_view text, const Url* base);
  void finish();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // segments; one entry holding the whole path when opaque
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string path_text_;
  std::string text_;
  static inline const std::string empty_;
};

}  // namespace quarvel
