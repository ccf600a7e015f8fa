/*
 * Fetches a library skill's file over HTTP within one whole-exchange timeout. The file is accepted
 * only if it stays within the size limit, matches the row's pinned SHA-256 and is valid UTF-8. The
 * address is the configured library base followed by the row's file name, and it must use https,
 * or http to a loopback host.
 */
#include "local_agent/skill_library/skill_download.hpp"

#include <charconv>
#include <cstdlib>

#include "common/build_config.hpp"
#include "common/hashes.hpp"
#include "common/http_client.hpp"
#include "common/service_address.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

std::chrono::milliseconds skill_download_timeout() {
  // The environment override is compiled in only for testing builds and must be a whole positive
  // decimal; anything else falls back to the default.
  if constexpr (build::kTesting) {
    if (const char* given = std::getenv("QUARVEL_SKILL_DOWNLOAD_TIMEOUT_MS"); given != nullptr) {
      const std::string_view text(given);
      long long millis = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
      if (error == std::errc() && end == text.data() + text.size() && millis > 0) {
        return std::chrono::milliseconds(millis);
      }
    }
  }
  return kSkillDownloadTimeout;
}

Result<Url> library_file_address(const CatalogueSkill& row) {
  const std::string base = configured_address(build::kSkillLibraryBase, "QUARVEL_SKILL_LIBRARY_BASE");
  // The trimmed base and the file name are joined without a separator, so any slash between them
  // must come from the base.
  auto url = Url::parse(std::string(trim_white_space(base)) + std::string(row.file));
  if (!url || !(url->scheme() == "https" || (url->scheme() == "http" && is_local_host(url->host())))) {
    return fail(std::string(kSkillDownloadFailed));
  }
  return std::move(*url);
}

Result<std::string> download_library_skill(const CatalogueSkill& row) {
  HttpClientOptions options = with_derudav_user_agent({});
  options.connect_timeout = std::nullopt;  // the one limit is the whole exchange's
  options.request_timeout = skill_download_timeout();
  // Redirects are not followed, so the file must be served at the address itself.
  options.follow_redirects = false;
  auto client = HttpClient::create(std::move(options));
  if (!client) return fail(std::move(client.error()));
  auto address = library_file_address(row);
  if (!address) return fail(std::move(address.error()));

  auto reply = client->open(HttpRequest("GET", std::move(*address)));
  // Only 4xx and 5xx statuses are rejected here; every other status goes on to the size and digest
  // checks.
  if (!reply || (reply->status() >= 400 && reply->status() <= 599)) return fail(std::string(kSkillDownloadFailed));
  std::string body;
  for (;;) {
    auto piece = reply->next();
    if (!piece) return fail(std::move(piece.error().message));
    // An empty optional piece marks the end of the body.
    if (!*piece) break;
    // The size is checked before appending, so the body never grows past kMaxSkillFileBytes.
    if (body.size() + (*piece)->size() > kMaxSkillFileBytes) return fail(std::string(kSkillFileTooLarge));
    body += **piece;
  }
  // The digest is checked before UTF-8 validity, so a body that does not match reports a mismatch
  // rather than an encoding error.
  if (sha256_hex(body) != row.digest) return fail(std::string(kSkillFileMismatch));
  if (!is_valid_utf8(body)) {
    return fail("invalid utf-8 sequence at byte " + std::to_string(first_invalid_utf8(body).value_or(0)));
  }
  return body;
}

}  // namespace quarvel
