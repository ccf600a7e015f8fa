/*
 * The length is checked before trimming, so padding counts against it. An unparsable address gives
 * kEndpointIncomplete, and every scheme, host or component refusal gives kEndpointRefused.
 */
#include "local_agent/mcp/mcp_endpoint.hpp"

#include "common/text.hpp"
#include "local_agent/mcp/mcp_texts.hpp"

namespace quarvel {
namespace {

// Matched exactly against host(), so the IPv6 loopback is accepted only in its bracketed form.
bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

Result<Url> check_mcp_endpoint(std::string_view text) {
  if (text.size() > kMaxMcpEndpointBytes) return fail(std::string(mcp_text::kEndpointTooLong));
  auto url = Url::parse(trim_white_space(text));
  if (!url) return fail(std::string(mcp_text::kEndpointIncomplete));
  const bool scheme_allowed = url->scheme() == "https" || (url->scheme() == "http" && is_local_host(url->host()));
  if (!url->has_host() || url->host().empty() || !scheme_allowed || url->user() || url->password() ||
      url->query() || url->fragment()) {
    return fail(std::string(mcp_text::kEndpointRefused));
  }
  return std::move(*url);
}

}  // namespace quarvel
