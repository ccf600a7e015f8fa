#include "common/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace quarvel {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A part, or none when the URL has no such part.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Result<UrlHandle> parse_into(std::string_view text, CURLU* base) {
  if (text.find('\0') != std::string_view::npos) return fail("URL contains a NUL byte");
  UrlHandle handle(base != nullptr ? curl_url_dup(base) : curl_url());
  if (!handle) return fail("out of memory");
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags);
  if (code != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(code));
  return handle;
}

}  // namespace

Result<Url> Url::from_handle(CURLU* handle) {
  Url url;
  url.scheme_ = lower_ascii(get_part(handle, CURLUPART_SCHEME).value_or(""));
  url.host_ = lower_ascii(get_part(handle, CURLUPART_HOST).value_or(""));
  if (url.scheme_.empty() || url.host_.empty()) return fail("invalid URL: no scheme or host");
  curl_url_set(handle, CURLUPART_HOST, url.host_.c_str(), kParseFlags);
  if (auto port = get_part(handle, CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || end != port->data() + port->size() || value > 65535) return fail("invalid URL port");
    if (value == default_port(url.scheme_)) {
      curl_url_set(handle, CURLUPART_PORT, nullptr, 0);
    } else {
      url.port_ = static_cast<std::uint16_t>(value);
    }
  }
  url.user_ = get_part(handle, CURLUPART_USER);
  url.password_ = get_part(handle, CURLUPART_PASSWORD);
  url.path_ = get_part(handle, CURLUPART_PATH).value_or("/");
  url.query_ = get_part(handle, CURLUPART_QUERY);
  url.fragment_ = get_part(handle, CURLUPART_FRAGMENT);
  auto text = get_part(handle, CURLUPART_URL);
  if (!text) return fail("invalid URL");
  url.text_ = std::move(*text);
  return url;
}

Result<Url> Url::parse(std::string_view text) {
  auto handle = parse_into(text, nullptr);
  if (!handle) return std::unexpected(handle.error());
  return from_handle(handle->get());
}

Result<Url> Url::join(std::string_view reference) const {
  auto handle = parse_into(text_, nullptr);
  if (!handle) return std::unexpected(handle.error());
  // curl resolves "" and "#..." against the base's folder; a reference of only a
  // fragment keeps the whole base instead.
  if (reference.empty() || reference.starts_with('#')) {
    std::string fragment(reference.empty() ? std::string_view() : reference.substr(1));
    if (fragment.find('\0') != std::string::npos) return fail("URL contains a NUL byte");
    curl_url_set(handle->get(), CURLUPART_FRAGMENT, reference.empty() ? nullptr : fragment.c_str(), kParseFlags);
    return from_handle(handle->get());
  }
  auto joined = parse_into(reference, handle->get());
  if (!joined) return std::unexpected(joined.error());
  return from_handle(joined->get());
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::origin() const {
  std::string text = scheme_ + "://" + host_;
  if (port_) text += ":" + std::to_string(*port_);
  return text;
}

}  // namespace quarvel
