/*
 * Downloads an offer's package with one GET into a PackageBuffer sized to the cap. The header
 * callback refuses a status outside 2xx, or an announced length over the cap, before any body
 * arrives. The body callback reports each chunk to the observer and then appends it, refusing once
 * the buffer would pass the cap. The first refusal reason is kept and wins over the client's own
 * error.
 */
#include "updates/package_download.hpp"

#include <charconv>

#include "common/build_config.hpp"
#include "common/http_client.hpp"

namespace quarvel {
namespace {

std::optional<std::uint64_t> whole_number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign or spaces and reports overflow, so "12abc", "+5" and values beyond 64
  // bits all count as unknown.
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

Result<PackageBuffer> download_package(const UpdateOffer& offer, std::size_t max_bytes, const ChunkObserver& on_chunk) {
  HttpClientOptions options;
  options.user_agent = "quarvel-updater/" + std::string(build::kVersion);
  options.request_timeout = offer.request_timeout;
  auto client = HttpClient::create(options);
  if (!client) return fail(client.error());
  auto package = PackageBuffer::reserve(max_bytes);
  if (!package) return fail(package.error());

  HttpRequest request("GET", offer.download_url);
  request.headers.emplace_back("Accept", "application/octet-stream");
  std::optional<std::uint64_t> total;
  std::string refused;
  request.on_headers = [&](int status, const HttpHeaders& headers) {
    if (status < 200 || status > 299) {
      refused = "the package request answered " + std::to_string(status);
      return false;
    }
    total = whole_number(headers.get("content-length"));
    if (total && *total > max_bytes) {
      refused = "the package is larger than " + std::to_string(max_bytes) + " bytes";
      return false;
    }
    return true;
  };
  request.on_body_chunk = [&](std::string_view chunk) {
    // The observer sees each chunk before it is appended, including one that is then refused.
    if (on_chunk) on_chunk(chunk.size(), total);
    if (auto kept = package->append(chunk); !kept) {
      refused = kept.error();
      return false;
    }
    return true;
  };

  auto response = client->send(request);
  if (!refused.empty()) return fail(refused);
  if (!response) return fail(response.error().message);
  return std::move(*package);
}

}  // namespace quarvel
