/*
 * Builds the sign-in status object from a session slot and the service base, reading both and
 * changing neither.
 */
#include "auth/auth_status_reply.hpp"

namespace quarvel {

Json auth_status_reply(const AuthState& auth, const SessionSlot& slot) {
  Json reply = Json::object();
  reply["user"] = slot.user;
  reply["passwordAction"] = slot.password_action;
  // accessId comes from the store, so a slot without a store answers null.
  reply["accessId"] = slot.store ? Json(slot.store->access_id) : Json(nullptr);
  reply["remember"] = slot.remember;
  reply["warning"] = slot.warning ? Json(*slot.warning) : Json(nullptr);
  reply["apiOrigin"] = auth.service_base.text();
  return reply;
}

}  // namespace quarvel
