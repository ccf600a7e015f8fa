#pragma once
// One request for the release manifest, with a client of its own.
#include <chrono>
#include <cstddef>
#include <string>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::chrono::seconds kManifestTimeout{15};

struct FetchedManifest {
  bool published = false;  // false: the host answered 404
  Json manifest;           // the parsed body when published
};

// The check's own client: a total time-out of 15 s and nothing else of its own (no
// connect time-out, no user agent; redirects followed, at most 10, as any plain client).
HttpClientOptions manifest_client_options();

// Error texts are the check's answers.
Result<FetchedManifest> fetch_release_manifest(const std::string& manifest_url);

}  // namespace quarvel
