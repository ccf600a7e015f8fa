#pragma once
// The one URL type: absolute URLs parsed by libcurl's URL API. Scheme and host are
// kept in lower case; an explicit port equal to the scheme's default is dropped,
// so equal origins compare equal. Hosts such as "[::1]" keep their brackets.
// Other parts are kept as written (nothing is percent-encoded or decoded).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct Curl_URL;  // libcurl's URL handle

namespace quarvel {

class Url {
 public:
  // Absolute URLs only ("scheme://host..."); anything curl refuses is refused.
  // The error text is technical (English): callers give their own sentence.
  static Result<Url> parse(std::string_view text);

  // Resolves a URL reference against this URL: a relative or root path, "?query",
  // "#fragment", "//host/path" or a whole URL.
  Result<Url> join(std::string_view reference) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }  // none when absent or the default
  std::optional<std::uint16_t> port_or_default() const;        // none for an unknown scheme
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::string& path() const { return path_; }  // "/" for a bare origin
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Scheme, host and port when not the default, e.g. "http://[::1]:8080".
  std::string origin() const;
  bool same_origin(const Url& other) const { return origin() == other.origin(); }

  // The whole URL, e.g. "https://example.com/" for a bare origin.
  const std::string& text() const { return text_; }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  Url() = default;
  static Result<Url> from_handle(::Curl_URL* handle);

  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string text_;
};

}  // namespace quarvel
