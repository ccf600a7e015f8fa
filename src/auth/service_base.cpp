/*
 * Validates the account service base. A parse failure and a policy refusal map to two different
 * texts, and the policy accepts only https, or http on a loopback host, on a bare origin.
 */
#include "auth/service_base.hpp"

namespace quarvel {
namespace {

bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

Result<Url> check_service_base(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(std::string(kServiceBaseInvalid));
  const bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && is_local_host(url->host()));
  const bool bare_origin = !url->user() && !url->password() && !url->query() && !url->fragment() && url->path() == "/";
  if (!scheme_ok || !bare_origin) return fail(std::string(kServiceBaseInsecure));
  return url;
}

}  // namespace quarvel
