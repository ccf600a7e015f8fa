#include "updates/commands.hpp"

#include <cstdio>

#include "updates/installer_launch.hpp"
#include "updates/process_arguments.hpp"
#include "updates/update_command_gate.hpp"
#include "updates/update_signature.hpp"
#include "updates/update_texts.hpp"
#include "updates/updater_settings.hpp"

namespace quarvel {
namespace {

// Checks the package once more before anything of it runs.
Status install(const PendingUpdate& entry) {
  const UpdaterSettings settings = updater_settings();
  auto verified = verify_update_package(entry.package->view(), PackageCheck{settings.public_key, entry.offer.signature,
                                                                     entry.offer.version,
                                                                     settings.require_signed_version});
  if (!verified) return verified;
  auto arguments = current_process_arguments();
  if (!arguments) return fail(arguments.error());
  arguments->insert(arguments->begin(), settings.install_switch);
  return start_installer(entry.package->view(), *arguments);
}

}  // namespace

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
