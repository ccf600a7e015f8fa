/*
 * Handles the download command. It passes the update gate and requires the pending entry to name
 * the requested version. It then downloads with a throttled progress reporter, verifies the
 * signature, and stores the bytes in the entry. A stored package is answered at once with 100, and
 * failures are logged with their cause while the page gets only the generic text.
 */
#include "updates/commands.hpp"

#include <cstdio>

#include "updates/download_progress.hpp"
#include "updates/package_download.hpp"
#include "updates/update_command_gate.hpp"
#include "updates/update_signature.hpp"
#include "updates/update_texts.hpp"
#include "updates/updater_settings.hpp"

namespace quarvel {
namespace {

// A message the page can no longer take is dropped.
void send_progress(const Channel& progress, const Json& message) { (void)progress.send(message); }

Result<PackageBuffer> fetch_verified_package(const UpdateOffer& offer, const Pending& pending, const Channel& progress) {
  const UpdaterHooks& hooks = pending.hooks();
  // The reporter and both lambdas capture by reference and are used only while download_package
  // runs within this frame.
  DownloadProgress reporter(*hooks.clock, [&](const Json& message) { send_progress(progress, message); });
  auto package = download_package(offer, hooks.max_package_bytes, [&](std::size_t length, auto total) {
    reporter.on_chunk(length, total);
  });
  if (!package) return package;
  const UpdaterSettings settings = updater_settings();
  auto verified = verify_update_package(
      package->view(), PackageCheck{settings.public_key, offer.signature, offer.version, settings.require_signed_version});
  // A package that fails verification is dropped, and only its error text is returned.
  if (!verified) return fail(verified.error());
  return package;
}

}  // namespace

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
  // A missing entry or a different version means the page must check again before downloading.
  if (!entry || entry->offer.version != *version) return fail(std::string(kUpdateCheckAgain));
  // Already downloaded: no transfer, only the final 100.
  if (entry->package) {
    send_progress(*progress, Json(100));
    return Json(nullptr);
  }

  auto package = fetch_verified_package(entry->offer, **pending, *progress);
  if (!package) {
    std::fprintf(stderr, "quarvel: update download failed: %s\n", package.error().c_str());
    return fail(std::string(kUpdateDownloadFailed));
  }
  // A session that lapsed during the transfer gets nothing: the bytes are dropped.
  if (auto gate = pass_session_gate(call, *access_id); !gate) return fail(gate.error());
  // The package is stored only after the second gate.
  entry->package = std::move(*package);
  // The 100 follows storing, since the reporter never sends more than 99.
  send_progress(*progress, Json(100));
  return Json(nullptr);
}

}  // namespace quarvel
