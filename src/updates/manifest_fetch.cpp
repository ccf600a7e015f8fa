/*
 * Fetches the release manifest with a client of its own and turns the transfer's outcome into a
 * FetchedManifest or a user-facing error text. Two request callbacks record the final status and
 * collect the body under the size cap. After send returns, the captured status, then the size
 * flag, then the response are checked in that order, so a refusal made by a callback is reported
 * with its own reason.
 */
#include "updates/manifest_fetch.hpp"

#include "updates/update_texts.hpp"

namespace quarvel {
namespace {

bool is_error_status(int status) { return status >= 400 && status <= 599; }

}  // namespace

HttpClientOptions manifest_client_options() {
  HttpClientOptions options;
  options.connect_timeout.reset();
  options.request_timeout = kManifestTimeout;
  options.follow_redirects = true;
  return options;
}

Result<FetchedManifest> fetch_release_manifest(const std::string& manifest_url) {
  auto client = HttpClient::create(manifest_client_options());
  if (!client) return fail(client.error());
  auto url = Url::parse(manifest_url);
  if (!url) return fail(std::string(kUpdateNoConnection));

  HttpRequest request("GET", std::move(*url));
  request.headers.emplace_back("cache-control", "no-cache");
  int status = 0;
  bool too_large = false;
  std::string body;
  // An error status needs no body.
  request.on_headers = [&](int final_status, const HttpHeaders&) {
    status = final_status;
    return !is_error_status(status);
  };
  // Counted as the chunks arrive, so an oversized body is refused before it is all read.
  request.on_body_chunk = [&](std::string_view chunk) {
    // For example, with 65000 bytes held, a 600-byte chunk makes 65600, which is over the 65536
    // cap.
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = client->send(request);

  // A 404 means nothing is published, so it yields an empty FetchedManifest rather than an error.
  if (status == 404) return FetchedManifest{};
  if (is_error_status(status)) return fail(std::string(kUpdateServiceUnavailable));
  if (too_large) return fail(std::string(kUpdateManifestTooLarge));
  if (!response) {
    return fail(std::string(response.error().head_received ? kUpdateReadInterrupted : kUpdateNoConnection));
  }
  auto manifest = parse_json(body);
  if (!manifest) return fail(std::string(kUpdateManifestMalformed));
  return FetchedManifest{true, std::move(*manifest)};
}

}  // namespace quarvel
