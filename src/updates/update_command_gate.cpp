/*
 * Runs the opening shared by the check, download and apply commands and returns what they need
 * next: the release folder URL and the held lock on the pending update. The lock is taken last, so
 * a failure at any step holds nothing.
 */
#include "updates/update_command_gate.hpp"

#include "updates/update_endpoint.hpp"
#include "updates/update_texts.hpp"

namespace quarvel {

Result<PendingLock> try_take_pending(Pending& pending) {
  auto taken = pending.entry.try_lock();
  if (taken) return std::move(*taken);
  // Busy means another update command holds the entry; other lock errors get their own text.
  if (taken.error() == TryLockError::busy) return fail(std::string(kUpdateBusy));
  return fail(lock_error_text(taken.error()));
}

Result<UpdateCommandStart> begin_update_command(const CommandCall& call, std::string_view access_id,
                                                Pending& pending) {
  if (auto gate = pass_session_gate(call, access_id); !gate) return fail(gate.error());
  auto folder_url = update_endpoint();
  if (!folder_url) return fail(folder_url.error());
  auto entry = try_take_pending(pending);
  if (!entry) return fail(entry.error());
  return UpdateCommandStart{std::move(*folder_url), std::move(*entry)};
}

}  // namespace quarvel
