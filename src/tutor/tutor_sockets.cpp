/*
 * Implements the mailbox's sending end and the three ways the single slot is emptied. Each
 * emptying function moves the socket out while holding the slot lock. `taken` outlives that lock,
 * so the close signal and its waker call run only after the lock is released.
 */
#include "tutor/tutor_sockets.hpp"

#include <utility>

namespace quarvel {

// A full or closed queue returns false without waking the connection.
bool TutorMailbox::try_send(std::string text) {
  if (!queue_.try_push(std::move(text))) return false;
  wake();
  return true;
}

void TutorMailbox::signal_close() {
  close_.request_stop();
  wake();
}

void TutorMailbox::set_waker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(wake);
}

void TutorMailbox::wake() {
  // Under the lock, so the connection can tell when no call runs any more.
  std::lock_guard lock(waker_mutex_);
  if (waker_) waker_();
}

void close_tutor_socket(TutorSockets& sockets, std::string_view access_id, std::string_view id) {
  std::optional<TutorSocket> taken;
  {
    auto slot = sockets.slot.lock();
    // A poisoned lock, an empty slot or any id difference leaves the slot unchanged.
    if (!slot || !**slot || !(**slot)->matches(access_id, id)) return;
    taken.emplace(std::move(***slot));
    (*slot)->reset();
  }
  // Dropped here, outside the lock: that fires its close signal.
}

void release_tutor_socket(TutorSockets& sockets, const TutorMailbox& mailbox) {
  std::optional<TutorSocket> taken;
  {
    auto slot = sockets.slot.lock();
    // This compares mailbox identity, not ids, so a connection reopened under the same ids is left
    // in place.
    if (!slot || !**slot || !(**slot)->is_for(mailbox)) return;
    taken.emplace(std::move(***slot));
    (*slot)->reset();
  }
}

void close_all_tutor_sockets(TutorSockets& sockets) {
  std::optional<TutorSocket> taken;
  {
    auto slot = sockets.slot.lock();
    if (!slot || !**slot) return;
    taken.emplace(std::move(***slot));
    (*slot)->reset();
  }
}

}  // namespace quarvel
