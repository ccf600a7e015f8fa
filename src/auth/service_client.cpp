/*
 * Builds the account service's HTTP client with fixed time-outs and redirects off. Any creation
 * failure becomes the single kServiceClientUnavailable text.
 */
#include "auth/service_client.hpp"

namespace quarvel {

Result<HttpClient> make_service_client() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(8);
  options.request_timeout = std::chrono::seconds(15);
  options.follow_redirects = false;
  auto client = HttpClient::create(with_derudav_user_agent(std::move(options)));
  if (!client) return fail(std::string(kServiceClientUnavailable));
  return client;
}

}  // namespace quarvel
