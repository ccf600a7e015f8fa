/*
 * Handles the check command. After the update gate it fetches the platform manifest from the
 * folder address, evaluates it against the running version and this platform's keys, passes the
 * session gate again, and then rewrites the single pending entry. A current release clears the
 * entry, and a newer one replaces it, carrying over a downloaded package only when both version
 * and signature match.
 */
#include "updates/commands.hpp"

#include "common/build_config.hpp"
#include "updates/manifest_fetch.hpp"
#include "updates/release_manifest.hpp"
#include "updates/update_command_gate.hpp"
#include "updates/update_endpoint.hpp"
#include "updates/update_texts.hpp"

namespace quarvel {
namespace {

// The package download's whole transfer.
constexpr std::chrono::seconds kPackageTimeout{600};

// "notes" is null when the offer carries none.
Json offer_answer(std::string_view status, const UpdateOffer& offer) {
  return Json{{"status", status},
              {"version", offer.version},
              {"notes", offer.notes ? Json(*offer.notes) : Json(nullptr)}};
}

}  // namespace

Result<Answer> derudav_check_update(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto pending = call.state<Pending>();
  if (!pending) return fail(pending.error());

  auto started = begin_update_command(call, *access_id, **pending);
  if (!started) return fail(started.error());
  const std::string& folder_url = started->folder_url;

  const std::string manifest_url = folder_url + std::string(kManifestName);
  auto fetched = fetch_release_manifest(manifest_url);
  if (!fetched) return fail(fetched.error());
  // An unpublished manifest answers before any version work and leaves the pending entry as it
  // was.
  if (!fetched->published) return Json{{"status", "unpublished"}};

  // What the updater is built from: the running version and the manifest's address.
  if (auto endpoint = Url::parse(manifest_url); !endpoint) return fail(endpoint.error());
  auto running = SemanticVersion::parse(build::kVersion);
  if (!running) return fail("the running version is not a semantic version");
  auto platform = update_platform_folder();
  if (!platform) return fail(std::string(kUpdateUnsupportedPlatform));

  // A failure here becomes the mismatch text; an empty result is answered as "current".
  auto offer = evaluate_release_manifest(fetched->manifest, *running, platform_keys(*platform));
  if (!offer) return fail(std::string(kUpdateManifestMismatch));

  // The session may have lapsed while the manifest was on its way.
  if (auto gate = pass_session_gate(call, *access_id); !gate) return fail(gate.error());

  std::optional<PendingUpdate>& entry = *started->entry;
  if (!*offer) {
    // Clearing the entry also drops any package downloaded earlier.
    entry.reset();
    return Json{{"status", "current"}};
  }
  UpdateOffer& found = **offer;
  if (!found.download_url.text().starts_with(folder_url)) return fail(std::string(kUpdatePackageUrlInvalid));
  found.request_timeout = kPackageTimeout;

  // A package downloaded for exactly this release (same version, same signature) is kept.
  std::optional<PackageBuffer> kept;
  // Both the version and the signature must match, so a same-version release signed differently is
  // downloaded again.
  if (entry && entry->package && entry->offer.version == found.version && entry->offer.signature == found.signature) {
    kept = std::move(entry->package);
  }
  const bool ready = kept.has_value();
  // The entry is replaced in every newer-release case; a package not kept is dropped here.
  entry = PendingUpdate{std::move(found), std::move(kept)};
  return offer_answer(ready ? "ready" : "available", entry->offer);
}

}  // namespace quarvel
