/*
 * The page's update commands, in the order it uses them. Info reports the build. Check fetches the
 * platform's manifest, compares it with the running version and records the offer in the pending
 * entry. Download fetches the package and verifies it into that entry. Apply verifies it again,
 * starts the installer and ends the process. Check, download and apply each hold the Pending lock
 * from begin_update_command until they return, so they exclude one another. Download and apply
 * also need their version argument to match the recorded offer.
 */
#include "updates/commands.hpp"

#include <cstdio>

#include "auth/account_command.hpp"
#include "common/build_config.hpp"
#include "updates/download_progress.hpp"
#include "updates/installer_launch.hpp"
#include "updates/manifest_fetch.hpp"
#include "updates/package_download.hpp"
#include "updates/process_arguments.hpp"
#include "updates/release_manifest.hpp"
#include "updates/update_command_gate.hpp"
#include "updates/update_endpoint.hpp"
#include "updates/update_signature.hpp"
#include "updates/update_target.hpp"
#include "updates/update_texts.hpp"
#include "updates/updater_settings.hpp"

namespace quarvel {
namespace {

// The package download's whole transfer.
constexpr std::chrono::seconds kPackageTimeout{600};

// Notes become JSON null when the manifest gave none.
Json offer_answer(std::string_view status, const UpdateOffer& offer) {
  return Json{{"status", status},
              {"version", offer.version},
              {"notes", offer.notes ? Json(*offer.notes) : Json(nullptr)}};
}

// A message the page can no longer take is dropped.
void send_progress(const Channel& progress, const Json& message) { (void)progress.send(message); }

// Downloads within the hooks' byte cap and reports each chunk through a DownloadProgress timed by
// the hooks' clock. It then checks the minisign signature against the configured key and the
// offered version; a package that fails the check is never returned.
Result<PackageBuffer> fetch_verified_package(const UpdateOffer& offer, const Pending& pending, const Channel& progress) {
  const UpdaterHooks& hooks = pending.hooks();
  DownloadProgress reporter(*hooks.clock, [&](const Json& message) { send_progress(progress, message); });
  auto package = download_package(offer, hooks.max_package_bytes, [&](std::size_t length, auto total) {
    reporter.on_chunk(length, total);
  });
  if (!package) return package;
  const UpdaterSettings settings = updater_settings();
  auto verified = verify_update_package(
      package->view(), PackageCheck{settings.public_key, offer.signature, offer.version, settings.require_signed_version});
  if (!verified) return fail(verified.error());
  return package;
}

// Checks the package once more before anything of it runs.
Status install(const PendingUpdate& entry) {
  const UpdaterSettings settings = updater_settings();
  auto verified = verify_update_package(entry.package->view(), PackageCheck{settings.public_key, entry.offer.signature,
                                                                     entry.offer.version,
                                                                     settings.require_signed_version});
  if (!verified) return verified;
  auto arguments = current_process_arguments();
  if (!arguments) return fail(arguments.error());
  // The installer gets its switch first, followed by this process's own arguments, e.g.
  // "--passive" and then the current ones.
  arguments->insert(arguments->begin(), settings.install_switch);
  return start_installer(entry.package->view(), *arguments);
}

}  // namespace

Result<Answer> derudav_update_info(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  // Only a gate: the store it hands back is released at once.
  if (auto store = pass_account_gate(*who); !store) return fail(store.error());
  return Json{{"store", false}, {"target", std::string(kUpdateTarget)}, {"version", std::string(build::kVersion)}};
}

Result<Answer> derudav_check_update(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto pending = call.state<Pending>();
  if (!pending) return fail(pending.error());

  // From here until the return, a concurrent download or apply fails with the busy text instead of
  // seeing a half-written entry.
  auto started = begin_update_command(call, *access_id, **pending);
  if (!started) return fail(started.error());
  const std::string& folder_url = started->folder_url;

  // folder_url ends in "/", so this is the folder followed by "latest.json".
  const std::string manifest_url = folder_url + std::string(kManifestName);
  auto fetched = fetch_release_manifest(manifest_url);
  if (!fetched) return fail(fetched.error());
  // Nothing in the pending entry has changed yet when the answer is "unpublished".
  if (!fetched->published) return Json{{"status", "unpublished"}};

  // What the updater is built from: the running version and the manifest's address.
  if (auto endpoint = Url::parse(manifest_url); !endpoint) return fail(endpoint.error());
  auto running = SemanticVersion::parse(build::kVersion);
  if (!running) return fail("the running version is not a semantic version");
  auto platform = update_platform_folder();
  if (!platform) return fail(std::string(kUpdateUnsupportedPlatform));

  // An error is reported as a platform mismatch, whatever its cause. An empty offer means no newer
  // release applies.
  auto offer = evaluate_release_manifest(fetched->manifest, *running, platform_keys(*platform));
  if (!offer) return fail(std::string(kUpdateManifestMismatch));

  // The session may have lapsed while the manifest was on its way.
  if (auto gate = pass_session_gate(call, *access_id); !gate) return fail(gate.error());

  std::optional<PendingUpdate>& entry = *started->entry;
  if (!*offer) {
    // With nothing newer, an earlier offer and any package downloaded for it are dropped.
    entry.reset();
    return Json{{"status", "current"}};
  }
  UpdateOffer& found = **offer;
  // A download address outside this platform's release folder is refused, so the package always
  // comes from under the folder the manifest was read from.
  if (!found.download_url.text().starts_with(folder_url)) return fail(std::string(kUpdatePackageUrlInvalid));
  found.request_timeout = kPackageTimeout;

  // A package downloaded for exactly this release (same version, same signature) is kept.
  std::optional<PackageBuffer> kept;
  // A package is reused only for the same version and signature. Any other offer replaces the
  // entry with no package, so download must run again.
  if (entry && entry->package && entry->offer.version == found.version && entry->offer.signature == found.signature) {
    kept = std::move(entry->package);
  }
  const bool ready = kept.has_value();
  entry = PendingUpdate{std::move(found), std::move(kept)};
  // "ready" tells the page it can apply at once; "available" means a download comes first.
  return offer_answer(ready ? "ready" : "available", entry->offer);
}

Result<Answer> derudav_download_update(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto version = call.args().text("version");
  if (!version) return fail(version.error());
  auto progress = call.args().channel("progress");
  if (!progress) return fail(progress.error());
  auto pending = call.state<Pending>();
  if (!pending) return fail(pending.error());

  auto started = begin_update_command(call, *access_id, **pending);
  if (!started) return fail(started.error());

  std::optional<PendingUpdate>& entry = *started->entry;
  // No entry means no check ran, or the last check found nothing newer. A different version means
  // the page is acting on an outdated offer.
  if (!entry || entry->offer.version != *version) return fail(std::string(kUpdateCheckAgain));
  if (entry->package) {
    // Already downloaded: reports 100 and returns without a transfer.
    send_progress(*progress, Json(100));
    return Json(nullptr);
  }

  auto package = fetch_verified_package(entry->offer, **pending, *progress);
  if (!package) {
    // The detailed cause goes to the error stream only; the page gets the generic text.
    std::fprintf(stderr, "quarvel: update download failed: %s\n", package.error().c_str());
    return fail(std::string(kUpdateDownloadFailed));
  }
  // A session that lapsed during the transfer gets nothing: the bytes are dropped.
  if (auto gate = pass_session_gate(call, *access_id); !gate) return fail(gate.error());
  // The package is stored only after the session passed the second check.
  entry->package = std::move(*package);
  send_progress(*progress, Json(100));
  return Json(nullptr);
}

Result<Answer> derudav_apply_update(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto version = call.args().text("version");
  if (!version) return fail(version.error());
  auto pending = call.state<Pending>();
  if (!pending) return fail(pending.error());

  auto started = begin_update_command(call, *access_id, **pending);
  if (!started) return fail(started.error());

  const std::optional<PendingUpdate>& entry = *started->entry;
  // Apply needs a package downloaded for the very version the page names.
  if (!entry || !entry->package || entry->offer.version != *version) return fail(std::string(kUpdateDownloadAgain));

  // A failure keeps the entry and its package, so the installation can be tried again.
  if (auto installed = install(*entry); !installed) {
    std::fprintf(stderr, "quarvel: update installation failed: %s\n", installed.error().c_str());
    return fail(std::string(kUpdateInstallFailed));
  }
  // The installer replaces and restarts the application; this process ends here.
  (**pending).hooks().end_process(0);
  return Json(nullptr);
}

}  // namespace quarvel
